// One celebration API for every caller. `before` is what the caller noted
// when the user confirmed, so a status poll landing during the clean-up
// cannot count the freed bytes twice; the tool panel, which has no running
// total, passes "no running total" and no milestone is claimed.
import { createContext, useContext } from 'react'

export interface CelebrationBefore {
  diskFree: number
  diskTotal: number
  freedTotal: number
}

export const NO_RUNNING_TOTAL = 'no running total' as const

export interface CelebrationData {
  bytes: number
  title?: string
  subtitle?: string
  diskFree?: number
  diskTotal?: number
  freedBefore?: number
}

export type Celebrate = (
  bytes: number,
  title: string,
  subtitle: string,
  before?: CelebrationBefore | typeof NO_RUNNING_TOTAL,
) => void

export const CelebrationContext = createContext<Celebrate>(() => {})

export const useCelebrate = () => useContext(CelebrationContext)

// The facts a status gives for "before", for callers that note them at
// confirmation.
export function beforeFromStatus(status: {
  disk?: { free_bytes?: number; total_bytes?: number } | null
  stats?: { saved_disk_bytes?: number } | null
  dev_freed_bytes?: number
} | null): CelebrationBefore | undefined {
  if (!status) return undefined
  return {
    diskFree: status.disk?.free_bytes ?? 0,
    diskTotal: status.disk?.total_bytes ?? 0,
    freedTotal: (status.stats?.saved_disk_bytes ?? 0) + (status.dev_freed_bytes ?? 0),
  }
}

export function celebrationData(
  bytes: number,
  title: string,
  subtitle: string,
  before: CelebrationBefore | typeof NO_RUNNING_TOTAL | undefined,
): CelebrationData {
  if (!before || before === NO_RUNNING_TOTAL) return { bytes, title, subtitle }
  return { bytes, title, subtitle, diskFree: before.diskFree, diskTotal: before.diskTotal, freedBefore: before.freedTotal }
}
