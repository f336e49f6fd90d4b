import { describe, expect, it } from 'vitest'
import type { Status } from '../../api/index.ts'
import { lowSpaceText, summaryView } from './summary_view.ts'
import { breadcrumb, dragCount, fileKind, sortNodes } from './file_kind.ts'

describe('file kind', () => {
  it.each([
    ['Trip', true, 'folder'],
    ['clip.MOV', false, 'video'],
    ['mp4', false, 'video'],
    ['song.flac', false, 'audio'],
    ['shot.HEIC', false, 'image'],
    ['backup.tar.gz', false, 'archive'],
    ['report.PDF', false, 'document'],
    ['notes', false, 'other'],
    ['archive.', false, 'other'],
    ['constructor', false, 'other'],
  ])('%s → %s', (name, isDir, kind) => expect(fileKind({ name, is_dir: isDir as boolean })).toBe(kind))
})

describe('listing order and path', () => {
  it('puts folders first, then names in locale order', () => {
    const nodes = [
      { name: 'b.txt', is_dir: false }, { name: 'Zeta', is_dir: true }, { name: 'a.txt', is_dir: false },
      { name: 'Éclair.txt', is_dir: false }, { name: 'alpha', is_dir: true },
    ]
    expect(sortNodes(nodes).map((n) => n.name)).toEqual(['alpha', 'Zeta', 'a.txt', 'b.txt', 'Éclair.txt'])
  })
  it('splits the path into breadcrumb steps without empty pieces', () => {
    expect(breadcrumb('/')).toEqual([])
    expect(breadcrumb('/Photos//2024/')).toEqual([{ name: 'Photos', path: '/Photos' }, { name: '2024', path: '/Photos/2024' }])
  })
  it('keeps the drop overlay while the pointer crosses child elements', () => {
    let n = 0
    for (const e of ['enter', 'enter', 'leave', 'enter', 'leave'] as const) n = dragCount(n, e)
    expect(n).toBe(1)
    expect(dragCount(dragCount(0, 'leave'), 'leave')).toBe(0)
    expect(dragCount(3, 'drop')).toBe(0)
  })
})

describe('drive summary', () => {
  const status = (o: Record<string, unknown>) => o as unknown as Status
  it('says what frees space first when the disk is low', () => {
    expect(lowSpaceText({ dirty_files: 3, synced_files: 5 })).toMatch(/^3 file\(s\) are still uploading/)
    expect(lowSpaceText({ dirty_files: 0, synced_files: 5 })).toMatch(/^5 synced file\(s\) can become cloud-only/)
    expect(lowSpaceText(null)).toMatch(/^Everything here is already cloud-only/)
  })
  it.each([
    ['8 % free under 15', { disk: { total_bytes: 100, free_percent: 8 }, config: {} }, true],
    ['8 % free under a floor of 5', { disk: { total_bytes: 100, free_percent: 8 }, config: { min_free_disk_percent: 5 } }, false],
    ['no disk figures', { disk: { total_bytes: 0, free_percent: 0 } }, false],
  ])('low space: %s', (_n, s, want) => expect(summaryView(status(s)).lowSpace).toBe(want))
  const sim = 'Simulated cloud on this computer'
  it.each([
    ['the simulated cloud, by the name the daemon gives', { active_provider: 'simulated', provider_name: sim, quota: { user_email: 'sandbox@halvora.local' } }, sim, sim],
    ['a Google account with no address', { active_provider: 'gdrive', gdrive_connected: true, provider_name: 'Google Drive', quota: { user_email: '' } }, 'Google Drive', 'Google Drive'],
    ['a Google account', { active_provider: 'gdrive', gdrive_connected: true, provider_name: 'Google Drive', quota: { user_email: 'a@b.c' } }, 'Google Drive', 'a@b.c'],
    ['Google chosen but signed out', { active_provider: 'gdrive', gdrive_connected: false, provider_name: 'Google Drive (not signed in)', quota: null }, 'Google Drive (not signed in)', 'Google Drive (not signed in)'],
    ['an older daemon that names nothing', { active_provider: 'simulated' }, 'the cloud', 'the cloud'],
  ])('names %s', (_n, s, word, account) => expect(summaryView(status(s))).toMatchObject({ providerWord: word, account }))
  it('counts the uploads still waiting', () => {
    expect(summaryView(status({ stats: { dirty_files: 2, pending_ops: 1 } })).waiting).toBe(3)
  })
})
