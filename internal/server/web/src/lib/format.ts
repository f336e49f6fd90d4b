// How the dashboard writes sizes, ages and days for people. Plain functions
// without React or the daemon, so every page writes a number the same way.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const

export function formatBytes(bytes: number | null | undefined): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes <= 0) return '0 B'
  const i = Math.min(4, Math.floor(Math.log(bytes) / Math.log(1024)))
  const v = bytes / 1024 ** i
  const text = v >= 100 || i === 0 ? v.toFixed(0) : v.toFixed(1)
  return `${text} ${UNITS[i]}`
}

// `now` is injectable so tests do not depend on the wall clock.
export function timeAgo(unixSeconds: number | null | undefined, now: number = Date.now()): string {
  if (!unixSeconds) return '—'
  const age = Math.max(0, Math.floor(now / 1000 - unixSeconds))
  if (age < 60) return 'Just now'
  if (age < 3600) return `${Math.floor(age / 60)}m ago`
  if (age < 86400) return `${Math.floor(age / 3600)}h ago`
  if (age < 30 * 86400) return `${Math.floor(age / 86400)}d ago`
  return new Date(unixSeconds * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' })
}

// A "2006-01-02" day read as local noon, so no time zone moves it a day.
export function dayLabel(day: string): string {
  const [y, m, d] = day.split('-').map(Number)
  return new Date(y, (m ?? 1) - 1, d ?? 1, 12).toLocaleDateString(undefined, { month: 'short', day: 'numeric' })
}

export function cx(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(' ')
}

// The parts of a status object that the space summary reads.
export interface SpaceSource {
  disk?: { total_bytes?: number; free_bytes?: number } | null
  quota?: { limit_bytes?: number; free_bytes?: number } | null
}

export interface CombinedSpace {
  mac: { total: number; free: number; used: number }
  cloud: { total: number; free: number; used: number }
  total: number
  free: number
  used: number
  hasCloud: boolean
}

export function combinedSpace(status: SpaceSource | null | undefined): CombinedSpace {
  const part = (total = 0, free = 0) => ({ total, free, used: Math.max(0, total - free) })
  const mac = part(status?.disk?.total_bytes ?? 0, status?.disk?.free_bytes ?? 0)
  const cloud = part(status?.quota?.limit_bytes ?? 0, status?.quota?.free_bytes ?? 0)
  return {
    mac,
    cloud,
    total: mac.total + cloud.total,
    free: mac.free + cloud.free,
    used: mac.used + cloud.used,
    hasCloud: cloud.total > 0,
  }
}

// Home folders are shown as "~" whatever platform the daemon runs on.
export function homeTilde(path: string): string {
  return path.replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, '~')
}
