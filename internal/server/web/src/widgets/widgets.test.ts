import { describe, expect, it } from 'vitest'
import { lastDays } from '../lib/days.ts'
import { barHeight, smoothPath, sparkGeometry } from './chart_geometry.ts'
import { equivalents, GiB, medalLabel, MILESTONES, milestoneProgress } from './milestones.ts'

describe('milestoneProgress', () => {
  it.each([
    [0, { earned: 0, previous: 0, next: 1 * GiB, percent: 0 }],
    [0.5 * GiB, { earned: 0, previous: 0, next: 1 * GiB, percent: 50 }],
    [1 * GiB, { earned: 1, previous: 1 * GiB, next: 5 * GiB, percent: 0 }],
    [3 * GiB, { earned: 1, previous: 1 * GiB, next: 5 * GiB, percent: 50 }],
    [999 * GiB, { earned: 8, previous: 500 * GiB, next: 1000 * GiB, percent: 99.8 }],
    [1000 * GiB, { earned: 9, previous: 1000 * GiB, next: 1000 * GiB, percent: 100 }],
    [5000 * GiB, { earned: 9, previous: 1000 * GiB, next: 1000 * GiB, percent: 100 }],
  ])('%s bytes', (total, want) => {
    const got = milestoneProgress(total)
    expect({ ...got, percent: Math.round(got.percent * 10) / 10 }).toEqual(want)
  })

  it('labels medals in GB, and in TB from 1000 on', () => {
    expect(MILESTONES.map((_, i) => medalLabel(i))).toEqual(['1GB', '5GB', '10GB', '25GB', '50GB', '100GB', '250GB', '500GB', '1TB'])
  })
})

describe('equivalents', () => {
  it.each([
    [0, ['0.0', '0.0', '0.0']],
    [30 * 1_048_576, ['10', '5.0', '0.2']],
    [12.4 * GiB, [(4233).toLocaleString(), (2116).toLocaleString(), '75']],
  ])('%s bytes', (bytes, values) => {
    expect(equivalents(bytes).map((e) => e.value)).toEqual(values)
  })
})

describe('Sparkline geometry', () => {
  it('draws two equal values as a flat line in the middle of the box', () => {
    const { points } = sparkGeometry([50 * GiB, 50 * GiB], 64)
    expect(points).toEqual([
      { x: 4, y: 32 },
      { x: 596, y: 32 },
    ])
  })
  it('spreads points over 592 units and keeps a quarter span above and below', () => {
    const { points, lo, hi } = sparkGeometry([0, 100, 50], 108)
    expect([lo, hi]).toEqual([0, 100])
    expect(points.map((p) => p.x)).toEqual([4, 300, 596])
    // range -25..125 over 100 units of height
    expect(points.map((p) => Math.round(p.y * 100) / 100)).toEqual([87.33, 20.67, 54])
  })
  it('curves through every point, the ends using themselves as neighbours', () => {
    expect(smoothPath([{ x: 0, y: 0 }, { x: 6, y: 6 }])).toBe('M0,0 C1,1 5,5 6,6')
  })
})

describe('FreedBars heights and lastDays', () => {
  it.each([
    [0, 100, 84, 2],
    [1, 100, 84, 4],
    [100, 100, 84, 84],
    [0.5, 0, 84, 42], // a top of 0 counts as 1
  ])('value %s of top %s in %s px is %s px', (v, top, h, want) => {
    expect(barHeight(v, top, h)).toBe(want)
  })
  it('ends with today and steps by calendar day across a month end', () => {
    expect(lastDays(3, new Date(2026, 2, 1, 9))).toEqual(['2026-02-27', '2026-02-28', '2026-03-01'])
  })
})
