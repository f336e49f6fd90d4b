// The Developer page's rules apart from React: idle folders, the day and
// time phrases, the cleaned-history groups and their row states, and the
// tool panel's selection.
import type { DevHistoryItem, DevItem, RebuildJob } from '../../api/dev.ts'
import type { DevToolCategory, DevToolReport } from '../../api/tools.ts'

export const DAY = 86_400
export const DEFAULT_DAYS = 90

export const isIdle = (it: DevItem, days: number, now: number): boolean =>
  it.kind === 'artifact' && Boolean(it.last_used) && now - (it.last_used ?? 0) > days * DAY

export function daysPhrase(n: number): string {
  if (n > 0 && n % 365 === 0) return n === 365 ? '1 year' : `${n / 365} years`
  if (n >= 60 && n % 30 === 0) return `${n / 30} months`
  if (n > 0 && n < 60 && n % 7 === 0) return n === 7 ? '1 week' : `${n / 7} weeks`
  return `${n} days`
}

export function timeUntil(t: number, now: number): string {
  const u = t - now
  if (u <= 60) return 'in a moment'
  if (u < 3600) return `in ${Math.round(u / 60)} min`
  if (u < DAY) return `in ${Math.round(u / 3600)} h`
  return `in ${Math.round(u / DAY)} days`
}

export interface HistoryGroup {
  key: string
  name: string
  path: string
  kind: string
  rows: DevHistoryItem[]
  bytes: number
  cleanedAt: number
}

export function historyKey(r: DevHistoryItem): string {
  return r.kind === 'cache' ? `cache:${r.path}` : r.project_path || r.path
}

// Project groups first, then caches; the latest clean first within each.
export function groupHistory(rows: readonly DevHistoryItem[]): HistoryGroup[] {
  const byKey = new Map<string, HistoryGroup>()
  for (const r of rows) {
    const key = historyKey(r)
    let g = byKey.get(key)
    if (!g) {
      g = { key, name: r.project, path: r.kind === 'cache' ? r.path : r.project_path || r.path, kind: r.kind, rows: [], bytes: 0, cleanedAt: 0 }
      byKey.set(key, g)
    }
    g.rows.push(r)
    g.bytes += r.bytes
    g.cleanedAt = Math.max(g.cleanedAt, r.cleaned_at)
  }
  const rank = (g: HistoryGroup) => (g.kind === 'artifact' ? 0 : 1)
  return [...byKey.values()].sort((a, b) => rank(a) - rank(b) || b.cleanedAt - a.cleanedAt)
}

// Distinct projects in the history: the Cleaned tab's badge.
export function cleanedCount(rows: readonly DevHistoryItem[]): number {
  return new Set(rows.map((r) => r.project_path || r.path)).size
}

export type RowState = 'running' | 'queued' | 'back' | 'failed' | 'deleted'

export function rowState(r: DevHistoryItem, job: RebuildJob | null): RowState {
  const task = job?.active ? job.tasks?.find((t) => t.id === r.id) : undefined
  if (task?.status === 'running' || task?.status === 'queued') return task.status
  if (r.present) return 'back'
  if (r.last_error) return 'failed'
  return 'deleted'
}

export const runnable = (r: DevHistoryItem): boolean => r.can_run && !r.present

export type GroupButton = 'Installing' | 'Reinstall' | 'Done' | 'Auto'

export function groupButton(g: HistoryGroup, job: RebuildJob | null): GroupButton {
  if (job?.active && g.rows.some((r) => job.tasks?.some((t) => t.id === r.id))) return 'Installing'
  if (g.rows.some(runnable)) return 'Reinstall'
  if (g.rows.every((r) => r.present)) return 'Done'
  return 'Auto'
}

export const finishedTasks = (job: RebuildJob | null): number =>
  (job?.tasks ?? []).filter((t) => t.status !== 'queued' && t.status !== 'running').length

export const REBUILD_LINGER_S = 600

// Seconds the reinstall card has left, Infinity while active, null when gone.
export function rebuildCardLeft(job: RebuildJob | null, now: number): number | null {
  if (!job || !job.tasks || job.tasks.length === 0) return null
  if (job.active) return Infinity
  if (!job.finished_at) return null
  const left = job.finished_at + REBUILD_LINGER_S - now
  return left > 0 ? left : null
}

// The tool panel's first selection: what the daemon suggests and allows.
export function initialToolSelection(report: DevToolReport): Set<string> {
  const out = new Set<string>()
  for (const c of report.categories) for (const it of c.items) if (it.selected && !it.blocked) out.add(it.id)
  return out
}

export interface CategoryBox {
  checked: boolean
  mixed: boolean
}

export function categoryBox(c: DevToolCategory, sel: ReadonlySet<string>): CategoryBox {
  const free = c.items.filter((it) => !it.blocked)
  const n = free.filter((it) => sel.has(it.id)).length
  return { checked: c.items.some((it) => sel.has(it.id)), mixed: n > 0 && n < free.length }
}

// Selects every unblocked item, or unselects them when all are selected.
export function toggleCategory(c: DevToolCategory, sel: ReadonlySet<string>): Set<string> {
  const free = c.items.filter((it) => !it.blocked)
  const next = new Set(sel)
  if (free.length > 0 && free.every((it) => next.has(it.id))) for (const it of free) next.delete(it.id)
  else for (const it of free) next.add(it.id)
  return next
}
