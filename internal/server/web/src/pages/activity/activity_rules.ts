// The Activity page's figures, kept apart from React: the freed bytes of
// the last days, the transfers still running, the counts per event type
// and the day headings the history is grouped under.
import type { ActivityEntry, DayBytes, LiveEvent } from '../../api/index.ts'
import { lastDays, localDay } from '../../lib/days.ts'

export interface DayValue {
  day: string
  value: number
}

// Each of the last n days with the bytes freed on it (0 when missing).
export function freedDays(freedByDay: readonly DayBytes[] | null | undefined, n: number, today: Date = new Date()): DayValue[] {
  const by = new Map<string, number>()
  for (const d of freedByDay ?? []) by.set(d.day, (by.get(d.day) ?? 0) + d.bytes)
  return lastDays(n, today).map((day) => ({ day, value: by.get(day) ?? 0 }))
}

export function freedSummary(days: readonly DayValue[]): { total: number; best: number; activeDays: number } {
  return {
    total: days.reduce((a, d) => a + d.value, 0),
    best: days.reduce((a, d) => Math.max(a, d.value), 0),
    activeDays: days.filter((d) => d.value > 0).length,
  }
}

// Uploads and downloads still under way: a progress that is a number below 100.
export function transfersInProgress(events: readonly LiveEvent[]): LiveEvent[] {
  return events.filter(
    (e) => (e.type === 'upload' || e.type === 'hydrate') && typeof e.progress === 'number' && Number.isFinite(e.progress) && e.progress < 100,
  )
}

export const FILTERS = ['all', 'upload', 'evict', 'hydrate', 'devclean', 'error'] as const
export type ActivityFilter = (typeof FILTERS)[number]

export function typeCounts(rows: readonly ActivityEntry[]): Record<ActivityFilter, number> {
  const counts: Record<ActivityFilter, number> = { all: rows.length, upload: 0, evict: 0, hydrate: 0, devclean: 0, error: 0 }
  for (const r of rows) {
    if (r.event_type !== 'all' && r.event_type in counts) counts[r.event_type as ActivityFilter]++
  }
  return counts
}

// "Today", "Yesterday", else the local date with the long weekday, the
// short month and the day.
export function dayHeading(unixSeconds: number, now: Date = new Date()): string {
  const when = new Date(unixSeconds * 1000)
  const day = localDay(when)
  if (day === localDay(now)) return 'Today'
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12)
  if (day === localDay(yesterday)) return 'Yesterday'
  return when.toLocaleDateString(undefined, { weekday: 'long', month: 'short', day: 'numeric' })
}

// Rows in the order given, a new group whenever the heading changes.
export function groupByDay<T extends { created_at: number }>(rows: readonly T[], now: Date = new Date()): Array<{ heading: string; rows: T[] }> {
  const groups: Array<{ heading: string; rows: T[] }> = []
  for (const r of rows) {
    const heading = dayHeading(r.created_at, now)
    const last = groups[groups.length - 1]
    if (last && last.heading === heading) last.rows.push(r)
    else groups.push({ heading, rows: [r] })
  }
  return groups
}
