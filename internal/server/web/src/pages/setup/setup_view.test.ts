import { describe, expect, it } from 'vitest'
import { firstStep, initialProvider, sandboxPath, simpleMode } from './setup_view.ts'

const st = (o: Partial<{ gdrive_builtin: boolean; gdrive_custom: boolean; gdrive_has_creds: boolean; gdrive_connected: boolean }>) => ({
  gdrive_builtin: false, gdrive_custom: false, gdrive_has_creds: false, gdrive_connected: false, ...o,
})

describe('wizard start', () => {
  it.each([
    ['connected', st({ gdrive_connected: true, gdrive_builtin: true }), 4],
    ['built-in client only', st({ gdrive_builtin: true, gdrive_has_creds: true }), 0],
    ['built-in and an own client file', st({ gdrive_builtin: true, gdrive_custom: true, gdrive_has_creds: true }), 3],
    ['own credentials', st({ gdrive_has_creds: true }), 3],
    ['nothing', st({}), 1],
  ])('%s', (_n, s, want) => expect(firstStep(s)).toBe(want))

  it('is simple only with the built-in client, no own file and no advanced choice', () => {
    expect(simpleMode(st({ gdrive_builtin: true }), false)).toBe(true)
    expect(simpleMode(st({ gdrive_builtin: true }), true)).toBe(false)
    expect(simpleMode(st({ gdrive_builtin: true, gdrive_custom: true }), false)).toBe(false)
  })
})

describe('setup texts', () => {
  it('starts on the sandbox only when it runs and no client exists', () => {
    expect(initialProvider({ provider_mode: 'simulated', gdrive_has_creds: false })).toBe('simulated')
    expect(initialProvider({ provider_mode: 'simulated', gdrive_has_creds: true })).toBe('gdrive')
    expect(initialProvider({ provider_mode: 'gdrive', gdrive_has_creds: false })).toBe('gdrive')
  })
  it('builds the sandbox folder from the cache folder', () => {
    expect(sandboxPath('/home/ann/.halvora')).toBe('~/.halvora/simulated-cloud')
    expect(sandboxPath('/Users/ann/cache/')).toBe('~/cache/simulated-cloud')
    expect(sandboxPath('/srv/hv')).toBe('/srv/hv/simulated-cloud')
  })
})
