import { describe, expect, it } from 'vitest'
import type { Autopilot, AutopilotSettings } from '../../api/index.ts'
import { cloudWarning, previewText, RULES, runPlan, runToast, summaryValue, withRule } from './autopilot_rules.ts'

const MB = 1024 * 1024
const off = { enabled: false, days: 30 }
const settings = (over: Partial<AutopilotSettings> = {}): AutopilotSettings => ({
  screenshots: off,
  downloads: { enabled: false, days: 60 },
  installers: { enabled: false, days: 7 },
  low_space: { enabled: false, days: 90 },
  last_run: 0,
  last_moved: 0,
  last_deleted: 0,
  ...over,
})
const autopilot = (s: AutopilotSettings, cloud_ready = false): Autopilot => ({
  settings: s,
  preview: {
    screenshots: { count: 0, bytes: 0 },
    downloads: { count: 2, bytes: 3 * MB },
    installers: { count: 1, bytes: 120 * MB },
    low_space: { count: 0, bytes: 0 },
  },
  low_space_now: false,
  cloud_ready,
  auto_moves_off: '',
  next_run: 0,
})

describe('the run’s toast', () => {
  it.each([
    [{ last_deleted: 120 * MB }, 'Autopilot deleted 120 MB of installers', false],
    [{ last_moved: 3 * MB }, 'Autopilot moving 3.0 MB to the cloud', false],
    [{ last_deleted: 120 * MB, last_moved: 3 * MB }, 'Autopilot deleted 120 MB of installers and moving 3.0 MB to the cloud', false],
    [{}, 'Nothing to do right now', false],
    [{ last_deleted: 120 * MB, last_note: 'Mount the Halvora drive to move files' }, 'Mount the Halvora drive to move files', true],
  ] as const)('%o → %s', (over, message, error) => {
    expect(runToast(settings(over))).toEqual({ message, error })
  })
})

describe('rules', () => {
  it('words the summary and the preview', () => {
    expect(summaryValue(settings())).toBe('Off')
    expect(summaryValue(settings({ installers: { enabled: true, days: 7 } }))).toBe('1 rule on')
    expect(summaryValue(settings({ installers: { enabled: true, days: 7 }, downloads: { enabled: true, days: 60 } }))).toBe('2 rules on')
    const installers = RULES.find((r) => r.key === 'installers')!
    const low = RULES.find((r) => r.key === 'low_space')!
    expect(previewText(installers, { count: 1, bytes: 120 * MB })).toBe('Today it would delete 1 file, 120 MB')
    expect(previewText(low, { count: 3, bytes: 2 * MB })).toBe('Today it would move if needed 3 files, 2.0 MB')
    expect(previewText(installers, { count: 0, bytes: 0 })).toBe('Nothing matches today')
    expect(previewText(installers, undefined)).toBe('Nothing matches today')
  })

  it('warns about the cloud only for an enabled rule that moves files', () => {
    expect(cloudWarning(autopilot(settings({ screenshots: { enabled: true, days: 30 } })))).toBe(true)
    expect(cloudWarning(autopilot(settings({ installers: { enabled: true, days: 7 } })))).toBe(false)
    expect(cloudWarning(autopilot(settings({ screenshots: { enabled: true, days: 30 } }), true))).toBe(false)
  })

  it('changes one rule and keeps the rest of the object', () => {
    const s = settings({ last_run: 5, last_note: 'n' })
    const next = withRule(s, 'downloads', { days: 180 })
    expect(next).toEqual({ ...s, downloads: { enabled: false, days: 180 } })
    expect(s.downloads.days).toBe(60)
  })

  it('lists what each enabled rule does before a run', () => {
    const a = autopilot(settings({ installers: { enabled: true, days: 7 }, downloads: { enabled: true, days: 60 } }))
    expect(runPlan(a, 'Google Drive')).toEqual([
      'Move Downloads you’re done with to the cloud: Moves to Google Drive — 2 files, 3.0 MB',
      'Delete old installers: Deletes permanently — 1 file, 120 MB',
    ])
    expect(runPlan(a, 'the simulated cloud on this computer')[0]).toBe(
      'Move Downloads you’re done with to the cloud: Moves to the simulated cloud on this computer — 2 files, 3.0 MB',
    )
  })
})
