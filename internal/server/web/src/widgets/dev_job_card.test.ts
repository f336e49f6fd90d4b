import { describe, expect, it } from 'vitest'
import type { DevJob } from '../api/dev.ts'
import { jobCardLeft } from './DevJobCard.tsx'

const job = (over: Partial<DevJob>): DevJob => ({ active: false, kind: 'archive', project: 'site', progress: 100, message: '', started_at: 1, ...over })

describe('how long the archive job card stays', () => {
  it.each([
    ['no job', null, 1000, null],
    ['a running job', job({ active: true }), 1000, Infinity],
    ['finished 10 s ago', job({ finished_at: 990 }), 1000, 20],
    ['finished 30 s ago', job({ finished_at: 970 }), 1000, null],
    ['finished without a time', job({}), 1000, null],
  ])('%s', (_what, j, now, left) => {
    expect(jobCardLeft(j, now)).toBe(left)
  })
})
