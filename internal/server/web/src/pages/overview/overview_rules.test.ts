import { describe, expect, it } from 'vitest'
import type { Forecast } from '../../api/index.ts'
import { formatBytes } from '../../lib/format.ts'
import { MAC_WORDS } from '../../lib/platform_words.ts'
import {
  appFigures, cachesBody, devBody, devFigures, forecastLine, forecastWarning, fullPhrase, greeting, health, largeOldBody, reclaimable,
  syncedBody, unusedBody,
} from './overview_rules.ts'

const GB = 1e9
const MB = 1e6
const filling = (days_left: number, per_day = 2 * GB): Forecast => ({ status: 'filling', days_of_data: 20, per_day, days_left, free_bytes: 0 })

describe('health', () => {
  it.each([
    [100 * GB, 'ok'],
    [130 * GB, 'healthy'],
    [125 * GB, 'healthy'],
    [75 * GB, 'ok'],
    [70 * GB, 'low'],
    [0, 'low'],
  ])('%d free of 500 GB is %s', (free, want) => {
    expect(health(free, 500 * GB)).toBe(want)
  })
  it('counts an unknown disk as healthy', () => expect(health(0, 0)).toBe('healthy'))
})

it.each([
  [0, 'Working late'],
  [4, 'Working late'],
  [5, 'Good morning'],
  [11, 'Good morning'],
  [12, 'Good afternoon'],
  [17, 'Good afternoon'],
  [18, 'Good evening'],
  [23, 'Good evening'],
])('at %i o’clock: %s', (hour, want) => expect(greeting(hour)).toBe(want))

describe('forecast', () => {
  it.each([
    [0.3, 'within a day'],
    [0.6, 'in about a day'],
    [1.4, 'in about a day'],
    [13.6, 'in about 14 days'],
    [59.4, 'in about 59 days'],
    [60, 'in about 2 months'],
    [400, 'in about 13 months'],
    [729, 'in about 24 months'],
    [730, 'in years'],
  ])('%f days left is "full %s"', (days, want) => expect(fullPhrase(days)).toBe(want))

  it('warns only within two weeks', () => {
    expect(forecastWarning(filling(13.6), MAC_WORDS)).toBe('At this rate your Mac runs out of space in about 14 days')
    expect(forecastWarning(filling(13.6))).toBe('At this rate your computer runs out of space in about 14 days')
    expect(forecastWarning(filling(14.2))).toBeNull()
    expect(forecastWarning(filling(1.4))).toBe('At this rate your computer runs out of space within a day')
    expect(forecastWarning(filling(0.2))).toBe('At this rate your computer runs out of space within a day')
    expect(forecastWarning({ ...filling(3), status: 'stable' })).toBeNull()
    expect(forecastWarning(null)).toBeNull()
  })

  it('writes the volume card’s line', () => {
    expect(forecastLine({ status: 'learning', days_of_data: 5, per_day: 0, days_left: 0, free_bytes: 0 }, formatBytes)).toBe(
      'Learning how you use space · 2 of 3 days',
    )
    expect(forecastLine({ status: 'learning', days_of_data: 1, per_day: 0, days_left: 0, free_bytes: 0 }, formatBytes)).toBe(
      'Learning how you use space · 1 of 3 days',
    )
    expect(forecastLine({ status: 'stable', days_of_data: 9, per_day: -5, days_left: 0, free_bytes: 0 }, formatBytes)).toBe('Free space is growing')
    expect(forecastLine({ status: 'stable', days_of_data: 9, per_day: 5, days_left: 0, free_bytes: 0 }, formatBytes)).toBe('Holding steady')
    expect(forecastLine(filling(40, 1024 ** 3), formatBytes)).toBe('Losing 1.0 GB a day · full in about 40 days')
  })
})

describe('recommendation figures and rows', () => {
  const now = 1_800_000_000
  const day = 86_400
  const apps = {
    apps: [
      { name: 'Old', bytes: 300 * MB, data_bytes: 200 * MB, last_used: now - 91 * day },
      { name: 'Recent', bytes: 900 * MB, data_bytes: 0, last_used: now - 10 * day },
      { name: 'Never recorded', bytes: 700 * MB, data_bytes: 5, last_used: 0 },
      { name: 'Edge', bytes: 1, data_bytes: 1, last_used: now - 90 * day },
    ],
    caches: [{ bytes: 30 * MB }, { bytes: 25 * MB }],
    cache_bytes: 55 * MB,
  }

  it('adds up each scan', () => {
    expect(appFigures(apps, now)).toEqual({ unusedCount: 1, unusedBytes: 500 * MB, cacheBytes: 55 * MB, cacheCount: 2 })
    expect(devFigures({ items: [{ kind: 'artifact', bytes: 10 }, { kind: 'cache', bytes: 5 }, { kind: 'artifact', bytes: 1 }] })).toEqual({
      bytes: 16,
      buildFolders: 2,
    })
    expect(devFigures(null)).toEqual({ bytes: 0, buildFolders: 0 })
    expect(appFigures({ apps: 'nope' }, now)).toEqual({ unusedCount: 0, unusedBytes: 0, cacheBytes: 0, cacheCount: 0 })
  })

  it('counts only what has answered in what can be freed', () => {
    expect(reclaimable({ dev: null, apps: null, largeOld: { bytes: 7, count: 1 } })).toBe(7)
    expect(reclaimable({ dev: { bytes: 1, buildFolders: 1 }, apps: appFigures(apps, now), largeOld: { bytes: 7, count: 1 } })).toBe(
      1 + 500 * MB + 55 * MB + 7,
    )
  })

  it('reads 0 as plural and 1 as singular', () => {
    expect(devBody({ bytes: 0, buildFolders: 0 })).toBe('0 build folders plus developer tool caches. They rebuild themselves when needed.')
    expect(devBody({ bytes: 9, buildFolders: 1 })).toMatch(/^1 build folder plus/)
    expect(devBody(null)).toBe('Measuring your projects…')
    expect(unusedBody({ unusedCount: 1, unusedBytes: 0, cacheBytes: 0, cacheCount: 0 })).toBe(
      '1 app not opened in 90+ days. Archive them to the cloud or uninstall.',
    )
    expect(unusedBody({ unusedCount: 0, unusedBytes: 0, cacheBytes: 0, cacheCount: 0 })).toBe(
      'Every app with a usage record was opened in the last 90 days.',
    )
    expect(cachesBody({ unusedCount: 0, unusedBytes: 0, cacheBytes: 0, cacheCount: 0 })).toBe('0 app caches over 20 MB. Apps recreate what they need.')
    expect(largeOldBody({ bytes: 0, count: 0 })).toBe('No large files have gone unopened long enough to move. Nothing to do here.')
    expect(largeOldBody({ bytes: 5, count: 1 })).toMatch(/^1 file you haven’t opened/)
    expect(syncedBody(1, MAC_WORDS)).toBe('1 file is already safe in the cloud but still stored on this Mac.')
    expect(syncedBody(3)).toBe('3 files are already safe in the cloud but still stored on this computer.')
  })
})
