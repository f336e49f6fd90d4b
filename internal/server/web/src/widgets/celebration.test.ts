import { describe, expect, it } from 'vitest'
import { beforeFromStatus, celebrationData, NO_RUNNING_TOTAL } from './celebration.ts'
import { unlockedMilestone } from './CelebrationDialog.tsx'
import { GiB, MILESTONES } from './milestones.ts'

describe('celebration data', () => {
  const before = { diskFree: 10 * GiB, diskTotal: 100 * GiB, freedTotal: 0.5 * GiB }

  it.each([
    ['2 GiB after 0.5 GiB unlocks the first', 2 * GiB, before, 'First Gigabyte'],
    ['no running total claims none', 2 * GiB, NO_RUNNING_TOTAL, null],
    ['no before at all claims none', 2 * GiB, undefined, null],
    ['crossing three at once shows the highest', 12 * GiB, before, 'Space Saver'],
    ['staying between two claims none', 0.2 * GiB, before, null],
  ] as const)('%s', (_what, bytes, b, name) => {
    const i = unlockedMilestone(celebrationData(bytes, 't', 's', b))
    expect(i === null ? null : MILESTONES[i].name).toBe(name)
  })

  it('keeps what the caller noted, not what a later status says', () => {
    const d = celebrationData(3 * GiB, 'Done', 'freed', before)
    expect(d).toMatchObject({ diskFree: 10 * GiB, diskTotal: 100 * GiB, freedBefore: 0.5 * GiB })
  })

  it('reads before from a status, counting missing parts as 0', () => {
    expect(beforeFromStatus({ disk: null, stats: { saved_disk_bytes: 5 }, dev_freed_bytes: 7 })).toEqual({
      diskFree: 0,
      diskTotal: 0,
      freedTotal: 12,
    })
    expect(beforeFromStatus(null)).toBeUndefined()
  })
})
