import { describe, expect, it } from 'vitest'
import type { ActivityEntry, LiveEvent } from '../../api/index.ts'
import { dayHeading, freedDays, freedSummary, groupByDay, transfersInProgress, typeCounts } from './activity_rules.ts'

const now = new Date(2026, 4, 14, 9, 30) // a Thursday morning
const at = (daysAgo: number, hour: number) => new Date(2026, 4, 14 - daysAgo, hour).getTime() / 1000
const row = (id: number, type: string, created_at: number): ActivityEntry => ({ id, event_type: type, path: '/a', message: 'm', bytes: 0, created_at })

describe('transfers in progress', () => {
  it('keeps uploads and downloads with a number below 100', () => {
    const events: LiveEvent[] = [
      { type: 'upload', path: '/a', progress: 40 },
      { type: 'upload', path: '/b', progress: 100 },
      { type: 'hydrate', path: '/c' },
      { type: 'hydrate', path: '/d', progress: 0 },
      { type: 'evict', path: '/e', progress: 10 },
      { type: 'upload', path: '/f', progress: Number.NaN },
    ]
    expect(transfersInProgress(events).map((e) => e.path)).toEqual(['/a', '/d'])
  })
})

describe('day headings', () => {
  it('names today and yesterday, else the weekday and date, and groups in the order given', () => {
    expect(dayHeading(at(0, 0), now)).toBe('Today')
    expect(dayHeading(at(1, 23), now)).toBe('Yesterday')
    const two = dayHeading(at(2, 12), now)
    expect(two).toBe(new Date(2026, 4, 12, 12).toLocaleDateString(undefined, { weekday: 'long', month: 'short', day: 'numeric' }))
    const groups = groupByDay([row(4, 'upload', at(0, 9)), row(3, 'evict', at(0, 1)), row(2, 'upload', at(2, 15)), row(1, 'error', at(0, 2))], now)
    expect(groups.map((g) => [g.heading, g.rows.map((r) => r.id)])).toEqual([
      ['Today', [4, 3]],
      [two, [2]],
      ['Today', [1]],
    ])
  })
})

describe('counts and freed days', () => {
  it('counts rows per filter', () => {
    const rows = [row(1, 'upload', 1), row(2, 'upload', 1), row(3, 'error', 1), row(4, 'devrestore', 1), row(5, 'evict', 1)]
    expect(typeCounts(rows)).toEqual({ all: 5, upload: 2, evict: 1, hydrate: 0, devclean: 0, error: 1 })
  })

  it('fills the last days with the freed bytes, 0 when missing', () => {
    const days = freedDays(
      [
        { day: '2026-05-14', bytes: 300 },
        { day: '2026-05-01', bytes: 200 },
        { day: '2026-04-01', bytes: 999 },
      ],
      30,
      now,
    )
    expect(days).toHaveLength(30)
    expect(days[29]).toEqual({ day: '2026-05-14', value: 300 })
    expect(days[0].day).toBe('2026-04-15')
    expect(freedSummary(days)).toEqual({ total: 500, best: 300, activeDays: 2 })
    expect(freedSummary(freedDays(null, 30, now))).toEqual({ total: 0, best: 0, activeDays: 0 })
  })
})
