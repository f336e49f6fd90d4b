import { describe, expect, it } from 'vitest'
import { cloudSubtitle, firstStep, initialProvider, pendingOf, pendingText, sandboxPath, simpleMode } from './setup_view.ts'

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
  it.each([
    ['the sandbox, no client', 'simulated', false, false, 'simulated'],
    ['the sandbox, a client not signed in', 'simulated', true, false, 'gdrive'],
    ['the sandbox picked while Google is signed in', 'simulated', true, true, 'simulated'],
    ['Google', 'gdrive', true, true, 'gdrive'],
    ['Google chosen, no client yet', 'gdrive', false, false, 'gdrive'],
  ])('opens on the cloud in use: %s', (_n, mode, creds, connected, want) =>
    expect(initialProvider({ provider_mode: mode, gdrive_has_creds: creds, gdrive_connected: connected })).toBe(want),
  )
  it('says which cloud new files go to', () => {
    const s = { gdrive_email: 'a@b.c', quota_error: '' }
    expect(cloudSubtitle({ ...s, active_provider: 'simulated', gdrive_connected: true })).toBe('Using the local sandbox. Google Drive stays signed in as a@b.c.')
    expect(cloudSubtitle({ ...s, active_provider: 'gdrive', gdrive_connected: true })).toBe('Connected to Google Drive as a@b.c.')
    expect(cloudSubtitle({ ...s, active_provider: 'simulated', gdrive_connected: false, gdrive_email: '' })).toMatch(/^Connect Google Drive/)
  })
  it('counts the changes waiting for Google and says when they go', () => {
    expect(pendingText({ gdrive_pending_ops: 1, gdrive_connected: true })).toBe('1 change is waiting to reach Google Drive.')
    expect(pendingText({ gdrive_pending_ops: 4, gdrive_connected: false })).toBe(
      '4 changes are waiting to reach Google Drive. They go through when you connect the same Google account again.',
    )
    expect(pendingOf({ error: 'x', pending_ops: 3 })).toBe(3)
    expect(pendingOf({ error: 'x' })).toBe(0)
    expect(pendingOf(null)).toBe(0)
  })
  it('builds the sandbox folder from the cache folder', () => {
    expect(sandboxPath('/home/ann/.halvora')).toBe('~/.halvora/simulated-cloud')
    expect(sandboxPath('/Users/ann/cache/')).toBe('~/cache/simulated-cloud')
    expect(sandboxPath('/srv/hv')).toBe('/srv/hv/simulated-cloud')
  })
})
