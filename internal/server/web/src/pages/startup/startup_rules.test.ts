import { describe, expect, it } from 'vitest'
import type { StartupItem } from '../../api/index.ts'
import { MAC_WORDS, NEUTRAL_WORDS } from '../../lib/platform_words.ts'
import { failureText, filterItems, itemDetail, lockedLabel, removeBody, settingsLabel, startupCounts, startupNote, toggleToast } from './startup_rules.ts'

const item = (over: Partial<StartupItem>): StartupItem => ({
  label: 'com.vendor.agent',
  plist: '/Users/ann/Library/LaunchAgents/com.vendor.agent.plist',
  program: '/Applications/Vendor.app/Contents/MacOS/agent',
  name: 'Vendor',
  scope: 'user',
  when: 'At login',
  running: false,
  enabled: true,
  missing: false,
  admin: false,
  modified: 0,
  ...over,
})

const list = [
  item({ label: 'a', running: true }),
  item({ label: 'b', enabled: false }),
  item({ label: 'c', missing: true, admin: true, scope: 'global' }),
  item({ label: 'd', missing: true, enabled: false }),
  item({ label: 'e', admin: true, scope: 'system', running: true }),
]

describe('startup counts and filter', () => {
  it('counts each kind and filters by it', () => {
    expect(startupCounts(list)).toEqual({ leftover: 2, running: 2, off: 2, admin: 2 })
    expect(filterItems(list, 'all').map((i) => i.label)).toEqual(['a', 'b', 'c', 'd', 'e'])
    expect(filterItems(list, 'running').map((i) => i.label)).toEqual(['a', 'e'])
    expect(filterItems(list, 'leftover').map((i) => i.label)).toEqual(['c', 'd'])
  })
})

describe('startup texts', () => {
  it('names a gone program, else the label, after the when and the scope', () => {
    expect(itemDetail(item({}))).toBe('At login · For you · com.vendor.agent')
    expect(itemDetail(item({ missing: true, scope: 'global' }))).toBe(
      'At login · For every user · /Applications/Vendor.app/Contents/MacOS/agent is gone',
    )
    expect(itemDetail(item({ missing: true, program: '', scope: 'system' }))).toBe(
      'At login · System-wide, runs as administrator · com.vendor.agent',
    )
  })

  it('says what a switch did', () => {
    expect(toggleToast(item({}), true)).toBe('Vendor can start again')
    expect(toggleToast(item({}), false)).toBe('Vendor is turned off and won’t start again')
  })

  it('mentions the program and, for an item of every user, the password', () => {
    expect(removeBody(item({ missing: true }), MAC_WORDS)).toBe(
      'The program it starts (/Applications/Vendor.app/Contents/MacOS/agent) is no longer on this Mac, so it can’t do anything. This deletes its settings file.',
    )
    expect(removeBody(item({ missing: true, program: '/opt/gone/helper' }))).toBe(
      'The program it starts (/opt/gone/helper) is no longer on this computer, so it can’t do anything. This deletes its settings file.',
    )
    expect(removeBody(item({ missing: true, program: '', admin: true }), MAC_WORDS)).toBe(
      'The program it starts is no longer on this Mac, so it can’t do anything. This deletes its settings file; macOS will ask for your password because it’s installed for every user.',
    )
  })

  it('speaks of this platform\'s places', () => {
    expect(startupNote(MAC_WORDS)).toMatch(/^Apple’s own items/)
    expect(startupNote(NEUTRAL_WORDS)).toMatch(/^Autostart entries and systemd user units/)
    expect(settingsLabel(NEUTRAL_WORDS)).toBe('Open Autostart Folder…')
    expect(lockedLabel(item({ locked: 'Halvora’s own service' }))).toBe('Needed')
    expect(lockedLabel(item({ locked: 'Turned on for every user' }))).toBe('Locked')
  })

  it('keeps a dismissed password prompt silent and falls back on an empty message', () => {
    expect(failureText(new Error('cancelled'), 'Couldn’t change it')).toBeNull()
    expect(failureText(new Error('Cancelled by the user'), 'x')).toBe('Cancelled by the user')
    expect(failureText(new Error(''), 'Couldn’t change it')).toBe('Couldn’t change it')
    expect(failureText('boom', 'Couldn’t remove it')).toBe('Couldn’t remove it')
  })
})
