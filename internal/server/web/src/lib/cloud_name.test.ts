import { describe, expect, it } from 'vitest'
import { cloudInText, cloudTrash } from './cloud_name.ts'

describe('the cloud in a sentence', () => {
  it.each([
    ['Google Drive', 'Google Drive', 'your Google Drive trash'],
    ['Google Drive (not signed in)', 'Google Drive', 'your Google Drive trash'],
    ['Simulated cloud on this computer', 'the simulated cloud on this computer', 'the trash of the simulated cloud on this computer'],
    ['', 'the cloud', 'the trash of the cloud'],
    [undefined, 'the cloud', 'the trash of the cloud'],
  ])('%j reads %j, its trash %j', (name, text, trash) => {
    expect(cloudInText(name)).toBe(text)
    expect(cloudTrash(name)).toBe(trash)
  })
})
