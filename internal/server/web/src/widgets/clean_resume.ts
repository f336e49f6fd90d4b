// Which clean-ups a page picks up when it loads. A running one is shown to
// any page that opens (a reload, a second tab). One that ended is shown
// only to the tab that was following it when it went away, and only until
// its end has been seen: the tab keeps the start time of each run it saw
// running in its session storage, which a reload keeps and a new tab does
// not share. Until the tab has seen the run's own start time it keeps
// the time the request went out, and takes any run that started since.
import type { CleanKind, CleanSnapshot } from '../api/tools.ts'

export const CLEAN_KINDS: readonly CleanKind[] = ['apps', 'dev', 'system', 'docker', 'xcode']

const KEY = 'halvora.cleansSeen'

// at: the run's start time as the daemon gave it; from: the second the
// request went out, while at is not known yet.
export interface SeenRun {
  at?: number
  from?: number
}
type Seen = Partial<Record<CleanKind, SeenRun>>

function read(): Seen {
  try {
    const v: unknown = JSON.parse(sessionStorage.getItem(KEY) ?? '{}')
    return v && typeof v === 'object' ? (v as Seen) : {}
  } catch {
    return {}
  }
}

function write(seen: Seen) {
  try {
    sessionStorage.setItem(KEY, JSON.stringify(seen))
  } catch {
    // Without storage a reload only misses an end it was not there for.
  }
}

export function markSeen(kind: CleanKind, startedAt: number) {
  const seen = read()
  if (seen[kind]?.at === startedAt) return
  write({ ...seen, [kind]: { at: startedAt } })
}

// The daemon counts whole seconds, so a run started in the same second as
// the request may carry the second before.
export function markStarting(kind: CleanKind, nowMs: number) {
  write({ ...read(), [kind]: { from: Math.floor(nowMs / 1000) - 1 } })
}

export function forgetSeen(kind: CleanKind) {
  const seen = read()
  if (!(kind in seen)) return
  delete seen[kind]
  write(seen)
}

export const seenAt = (kind: CleanKind): SeenRun | undefined => read()[kind]

// Whether a page that just loaded shows this run. A run that ended (or
// ended and is not yet recorded) counts as this tab's when its start is
// the one the tab saw.
export function worthPickingUp(snap: CleanSnapshot, seen: SeenRun | undefined): boolean {
  if (snap.active) return true
  if (snap.started_at <= 0 || !seen) return false
  if (typeof seen.at === 'number') return seen.at === snap.started_at
  return typeof seen.from === 'number' && snap.started_at >= seen.from
}

// Runs this page started itself; their own dialog follows them.
export const ownRuns = new Set<CleanKind>()
