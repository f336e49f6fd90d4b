// The Overview's figures and words, kept apart from React: what each scan
// adds up to, how healthy the disk is, the greeting, the forecast phrases
// and the recommendation rows' texts. The scan results arrive untyped at
// this point, so each reader narrows what it takes.
import type { Forecast, PlatformWords } from '../../api/index.ts'
import { NEUTRAL_WORDS, thisOne, yours } from '../../lib/platform_words.ts'

export const UNUSED_DAYS = 90
const DAY = 86_400

export const plural = (n: number, noun: string): string => `${n} ${noun}${n === 1 ? '' : 's'}`

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
const list = (v: unknown): Record<string, unknown>[] => (Array.isArray(v) ? v.filter(isObj) : [])
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

export interface DevFigures {
  bytes: number
  buildFolders: number
}

export function devFigures(result: unknown): DevFigures {
  const items = list(isObj(result) ? result.items : undefined)
  return {
    bytes: items.reduce((a, i) => a + num(i.bytes), 0),
    buildFolders: items.filter((i) => i.kind === 'artifact').length,
  }
}

export interface AppFigures {
  unusedCount: number
  unusedBytes: number
  cacheBytes: number
  cacheCount: number
}

// An app counts as unused only with a usage record (last used above 0)
// older than the fixed 90 days.
export function appFigures(result: unknown, nowSeconds: number): AppFigures {
  const r = isObj(result) ? result : {}
  const unused = list(r.apps).filter((a) => num(a.last_used) > 0 && nowSeconds - num(a.last_used) > UNUSED_DAYS * DAY)
  return {
    unusedCount: unused.length,
    unusedBytes: unused.reduce((a, x) => a + num(x.bytes) + num(x.data_bytes), 0),
    cacheBytes: num(r.cache_bytes),
    cacheCount: list(r.caches).length,
  }
}

export function largeOldFigures(result: unknown): { bytes: number; count: number } {
  const r = isObj(result) ? result : {}
  return { bytes: num(r.total_bytes), count: num(r.total_count) }
}

export type Health = 'healthy' | 'ok' | 'low'

export function freePercent(free: number, total: number): number {
  return total > 0 ? (free / total) * 100 : 100
}

export function health(free: number, total: number): Health {
  const p = freePercent(free, total)
  return p >= 25 ? 'healthy' : p >= 15 ? 'ok' : 'low'
}

export const HEALTH_LABEL: Record<Health, string> = {
  healthy: 'Plenty of space',
  ok: 'Space is getting tight',
  low: 'Running low on space',
}

export function greeting(hour: number): string {
  if (hour < 5) return 'Working late'
  if (hour < 12) return 'Good morning'
  if (hour < 18) return 'Good afternoon'
  return 'Good evening'
}

// How soon a filling disk is full, from its days left.
export function fullPhrase(daysLeft: number): string {
  const n = Math.round(daysLeft)
  if (n < 1) return 'within a day'
  if (n === 1) return 'in about a day'
  if (n < 60) return `in about ${n} days`
  if (n < 730) return `in about ${Math.round(n / 30)} months`
  return 'in years'
}

// The volume card's line under "Free space, last 30 days"; perDay is
// written by the caller's byte formatter.
export function forecastLine(f: Forecast | null | undefined, bytes: (n: number) => string): string {
  if (!f) return ''
  if (f.status === 'learning') return `Learning how you use space · ${Math.min(f.days_of_data, 2)} of 3 days`
  if (f.status === 'stable') return f.per_day < 0 ? 'Free space is growing' : 'Holding steady'
  return `Losing ${bytes(f.per_day)} a day · full ${fullPhrase(f.days_left)}`
}

// The warning above the cards: a disk filling within two weeks.
export function forecastWarning(f: Forecast | null | undefined, words: PlatformWords = NEUTRAL_WORDS): string | null {
  if (!f || f.status !== 'filling' || !(f.days_left <= 14)) return null
  const n = Math.round(f.days_left)
  return `At this rate ${yours(words)} runs out of space ${n <= 1 ? 'within a day' : `in about ${n} days`}`
}

export interface RowFigures {
  dev: DevFigures | null
  apps: AppFigures | null
  largeOld: { bytes: number; count: number } | null
}

export function reclaimable(f: RowFigures): number {
  return (f.dev?.bytes ?? 0) + (f.apps?.unusedBytes ?? 0) + (f.apps?.cacheBytes ?? 0) + (f.largeOld?.bytes ?? 0)
}

export function devBody(d: DevFigures | null): string {
  if (!d) return 'Measuring your projects…'
  return `${plural(d.buildFolders, 'build folder')} plus developer tool caches. They rebuild themselves when needed.`
}

export function unusedBody(a: AppFigures | null): string {
  if (!a) return 'Checking your applications…'
  if (a.unusedCount > 0) return `${plural(a.unusedCount, 'app')} not opened in ${UNUSED_DAYS}+ days. Archive them to the cloud or uninstall.`
  return `Every app with a usage record was opened in the last ${UNUSED_DAYS} days.`
}

export function cachesBody(a: AppFigures | null): string {
  if (!a) return 'Measuring caches…'
  return `${plural(a.cacheCount, 'app cache')} over 20 MB. Apps recreate what they need.`
}

export function largeOldBody(l: { bytes: number; count: number } | null): string {
  if (!l) return 'Looking through Documents, Downloads and Desktop…'
  if (l.count > 0) return `${plural(l.count, 'file')} you haven’t opened in a while. They stay visible and download when you open them.`
  return 'No large files have gone unopened long enough to move. Nothing to do here.'
}

export function syncedBody(n: number, words: PlatformWords = NEUTRAL_WORDS): string {
  return `${n} file${n === 1 ? ' is' : 's are'} already safe in the cloud but still stored on ${thisOne(words)}.`
}

export function autoCleanBody(enabled: boolean, days: number): string {
  return enabled
    ? `On. Once a day, projects untouched for ${days} days have their build folders removed.`
    : `Off. Once a day, remove build folders from projects you haven’t touched in ${UNUSED_DAYS} days.`
}

// Each of the last days with its value from a day list (0 when missing).
export function byDay(days: readonly string[], values: ReadonlyArray<{ day: string; bytes: number }> | null | undefined) {
  const m = new Map<string, number>()
  for (const v of values ?? []) m.set(v.day, (m.get(v.day) ?? 0) + v.bytes)
  return days.map((day) => ({ day, value: m.get(day) ?? 0 }))
}
