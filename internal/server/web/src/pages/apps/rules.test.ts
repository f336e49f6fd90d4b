import { describe, expect, it } from 'vitest'
import type { AppRecord } from '../../api/apps.ts'
import { MAC_WORDS, NEUTRAL_WORDS } from '../../lib/platform_words.ts'
import { adminNote, DAY, isUnused, letterTile, readDays, selectedAppBytes, uninstallBody, usageLine } from './rules.ts'

const now = 1_800_000_000
const app = (over: Partial<AppRecord> = {}): AppRecord => ({
  name: 'Slack',
  path: '/Applications/Slack.app',
  bundle_id: 'com.x',
  bytes: 100,
  data_bytes: 40,
  last_used: 0,
  installed: now - 400 * DAY,
  app_store: false,
  running: false,
  needs_admin: false,
  ...over,
})

describe('the stored threshold', () => {
  it.each([
    [null, 90],
    ['', 90], // Number('') is 0
    ['0', 90],
    ['abc', 90],
    ['30', 30],
    ['365', 365],
    ['45', 45], // not one of the choices, still the user's
  ])('%j reads as %s days', (stored, days) => {
    expect(readDays(stored)).toBe(days)
  })
})

describe('unused apps', () => {
  it.each([
    ['used 31 days ago, 30-day threshold', 31, 30, true],
    ['used 31 days ago, 90-day threshold', 31, 90, false],
    ['used exactly 30 days ago', 30, 30, false],
    ['never used (no record)', null, 30, false],
  ])('%s', (_what, ago, days, unused) => {
    const a = app({ last_used: ago === null ? 0 : now - ago * DAY })
    expect(isUnused(a, days, now)).toBe(unused)
  })

  it.each([
    [now - 3600, 'Used today'],
    [now - 2 * DAY, 'Last used 2d'],
    [0, 'No recorded use · installed 400d'],
  ])('a last use at %s reads "%s"', (last, text) => {
    expect(usageLine(app({ last_used: last }), now, (t) => `${Math.floor((now - t) / DAY)}d`)).toBe(text)
  })
})

describe('the letter tile', () => {
  it.each([
    ['Slack', 'S', (83 + 5) % 5],
    ['zoom', 'Z', (122 + 4) % 5],
    ['A', 'A', (65 + 1) % 5],
  ])('%s gives %s on gradient %s', (name, letter, gradient) => {
    expect(letterTile(name)).toEqual({ letter, gradient })
  })
})

describe('the uninstall confirmation', () => {
  const names = ['A', 'B', 'C', 'D', 'E', 'F'].map((n) => app({ name: n }))
  it('names four apps, then how many more, and offers the archive', () => {
    expect(uninstallBody(names)).toBe(
      'A, B, C, D and 2 more will be deleted permanently, without going through the Trash. Prefer to keep a copy? Use the cloud button to archive instead.',
    )
  })
  it('mentions the App Store when one app came from it', () => {
    expect(uninstallBody([app({ app_store: true })])).toContain(' App Store apps can be re-downloaded for free. Prefer')
  })
  it.each([
    [[app()], MAC_WORDS, ''],
    [[app({ needs_admin: true })], MAC_WORDS, '1 of these was installed by an administrator. macOS will ask for your password once to delete it.'],
    [[app({ needs_admin: true }), app({ needs_admin: true }), app()], MAC_WORDS, '2 of these were installed by an administrator. macOS will ask for your password once to delete them.'],
    [[app({ needs_admin: true })], NEUTRAL_WORDS, '1 of these was installed by an administrator. There is no password prompt here: deleting it needs Halvora running as root.'],
  ])('the administrator note (%#)', (apps, words, note) => {
    expect(adminNote(apps, words)).toBe(note)
  })
  it('drops the data from the size when the data switch is off', () => {
    expect(selectedAppBytes([app(), app()], true)).toBe(280)
    expect(selectedAppBytes([app(), app()], false)).toBe(200)
  })
})
