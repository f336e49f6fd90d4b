// The clean-up progress run, as a plain machine: it shows the plan while
// the page's clean-up request runs, polls the daemon's progress registry,
// keeps the modal up long enough to be read, and hands back the request's
// result or failure. Clock and poll are passed in, so tests drive time.
import { ApiError } from '../api/request.ts'
import type { CleanKind, CleanSnapshot } from '../api/tools.ts'

export interface ProgressPlan {
  title: string
  count: number
  bytes: number
}

// How a run ended, read from what the cleaner answered (or recorded, when
// the answer was lost on the way). Read generically: every cleaner answers
// "removed", "freed_bytes" and "errors", and some add their own lists of
// items they skipped, with the reason, or bytes still held by a program.
export interface CleanOutcome {
  removed: number
  freed: number
  // Bytes that come back only once the programs holding them let go.
  pending: number
  // Why items stayed: "name: reason", skipped ones first.
  reasons: string[]
  // The request's answer never arrived; this is the daemon's record.
  recovered: boolean
  // The run was started before this page was opened (a reload, another
  // tab): all the page knows of it is the daemon's registry.
  followed?: boolean
}

export interface ProgressState {
  plan: ProgressPlan | null
  snapshot: CleanSnapshot | null
  finished: boolean
  outcome: CleanOutcome | null
  // The ended run stays up until the user closes it: it has something to
  // say that the page will not (nothing removed, items left, a lost answer).
  hold: boolean
}

export const IDLE: ProgressState = { plan: null, snapshot: null, finished: false, outcome: null, hold: false }

export interface ProgressDeps {
  poll: (kind: CleanKind) => Promise<CleanSnapshot>
  sleep: (ms: number) => Promise<void>
  now: () => number
  publish: (state: ProgressState) => void
}

export const POLL_MS = 250
export const MIN_SHOWN_MS = 900
export const DONE_SHOWN_MS = 550
// How long a run whose answer was lost keeps asking for the daemon's record
// (the daemon may be restarting) before it reports the failure instead.
export const RECOVER_TRIES = 120

export interface ProgressRun<T> {
  result: Promise<T>
  // Stops polling and drops late answers, as when the modal goes away.
  stop: () => void
}

const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : Array.isArray(v) ? v.length : 0)

function entryText(e: unknown): string {
  if (typeof e === 'string') return e
  if (!e || typeof e !== 'object') return ''
  const o = e as Record<string, unknown>
  const pick = (...keys: string[]) => keys.map((k) => o[k]).find((v): v is string => typeof v === 'string' && v !== '') ?? ''
  const what = pick('name', 'label', 'path', 'id')
  const why = pick('reason', 'error', 'message')
  return what && why ? `${what}: ${why}` : what || why
}

export function outcomeOf(result: unknown, recovered = false): CleanOutcome | null {
  if (!result || typeof result !== 'object') return null
  const o = result as Record<string, unknown>
  const reasons: string[] = []
  for (const key of ['skipped', 'failed', 'errors']) {
    const list = o[key]
    if (!Array.isArray(list)) continue
    for (const e of list) {
      const t = entryText(e)
      if (t) reasons.push(t)
    }
  }
  return { removed: count(o.removed), freed: count(o.freed_bytes), pending: count(o.pending_bytes), reasons, recovered }
}

const worthReading = (o: CleanOutcome | null) => !!o && (o.removed === 0 || o.reasons.length > 0 || o.recovered || o.pending > 0)

// A failure that says the answer was lost on the way rather than refused
// by the daemon: the clean may well have run to its end.
const lostAnswer = (e: unknown) => !(e instanceof ApiError)

export function runCleanProgress<T>(kind: CleanKind, plan: ProgressPlan, request: Promise<T>, deps: ProgressDeps): ProgressRun<T> {
  let state: ProgressState = { ...IDLE, plan }
  let polling = true
  let live = true
  const set = (next: ProgressState) => {
    state = next
    if (live) deps.publish(state)
  }
  set(state)
  const start = deps.now()
  // The record of this run, not an earlier one of the same kind: a job
  // started no sooner than a second before the request (the daemon counts
  // whole seconds).
  const ours = (snap: CleanSnapshot) => snap.started_at >= Math.floor(start / 1000) - 1

  void (async () => {
    while (polling) {
      try {
        const snap = await deps.poll(kind)
        if (polling && snap.active) set({ ...state, snapshot: snap })
      } catch {
        // A missed poll only delays the numbers; the next one catches up.
      }
      if (!polling) break
      await deps.sleep(POLL_MS)
    }
  })()

  // The daemon's record of the run once it has ended, or null.
  const recorded = async (): Promise<unknown> => {
    for (let i = 0; i < RECOVER_TRIES && live; i++) {
      try {
        const snap = await deps.poll(kind)
        if (!snap.active && snap.result && ours(snap)) return snap.result
      } catch {
        // The daemon may be away for a moment; ask again.
      }
      await deps.sleep(POLL_MS)
    }
    return null
  }

  const result = (async () => {
    let value: T
    let outcome: CleanOutcome | null
    try {
      value = await request
      outcome = outcomeOf(value)
    } catch (e) {
      const record = lostAnswer(e) ? await recorded() : null
      if (record === null) {
        polling = false
        set(IDLE)
        throw e
      }
      // What the daemon recorded is what its route answered.
      value = record as T
      outcome = outcomeOf(record, true)
    }
    const shown = deps.now() - start
    if (shown < MIN_SHOWN_MS) await deps.sleep(MIN_SHOWN_MS - shown)
    polling = false
    set({ ...state, finished: true, outcome })
    await deps.sleep(DONE_SHOWN_MS)
    if (worthReading(outcome)) set({ ...state, hold: true })
    else set(IDLE)
    return value
  })()

  return {
    result,
    stop: () => {
      polling = false
      live = false
    },
  }
}

// A run this page did not start, found in the daemon's registry on load:
// followed from that snapshot to the result the daemon records at its end.
// The end always stays up, since no page is there to say what happened.
// The result is null when the record never came (the run was replaced by a
// newer one of its kind, or the daemon stopped answering for good).
export function followClean(kind: CleanKind, found: CleanSnapshot, deps: ProgressDeps): ProgressRun<unknown> {
  const plan: ProgressPlan = { title: found.title, count: found.total, bytes: found.bytes_total }
  let state: ProgressState = { ...IDLE, plan, snapshot: found.active ? found : null }
  let live = true
  const set = (next: ProgressState) => {
    state = next
    if (live) deps.publish(state)
  }
  set(state)

  const result = (async () => {
    let record: unknown = found.active ? null : found.result
    // Polls in a row that brought neither progress nor the record: the run
    // may be between its end and its record, or the daemon away a moment.
    let misses = 0
    while (live && record === null && misses < RECOVER_TRIES) {
      await deps.sleep(POLL_MS)
      if (!live) break
      try {
        const snap = await deps.poll(kind)
        if (snap.started_at !== found.started_at) break
        if (snap.active) {
          misses = 0
          if (live) set({ ...state, snapshot: snap })
        } else if (snap.result) record = snap.result
        else misses++
      } catch {
        misses++
      }
    }
    if (!live || record === null) {
      set(IDLE)
      return null
    }
    const outcome = outcomeOf(record, true)
    set({ ...state, finished: true, outcome: outcome && { ...outcome, followed: true }, hold: true })
    return record
  })()

  return {
    result,
    stop: () => {
      live = false
    },
  }
}

// What the modal shows for a state.
export interface ProgressView {
  title: string
  line: string
  percent: number
  preparing: boolean
  below: string
  bytesLine: string
  // Why items stayed, when the run ended with some (at most three).
  reasons: string[]
  more: number
  // Said when the end comes from the daemon's record, not the answer.
  note: string
}

const items = (n: number) => `${n} item${n === 1 ? '' : 's'}`

export function progressView(state: ProgressState, formatBytes: (n: number) => string): ProgressView {
  const { plan, snapshot: snap, finished, outcome } = state
  if (finished && outcome) return endView(outcome, formatBytes)
  // The plan stands in only until the first snapshot: a snapshot without
  // sizes must not be measured against the plan's bytes, or it sits at 0 %.
  const total = snap ? snap.total : (plan?.count ?? 0)
  const bytesTotal = snap ? snap.bytes_total : (plan?.bytes ?? 0)
  const preparing = !finished && (!snap || (snap.total === 0 && snap.bytes_total === 0))
  const bytesDone = finished ? bytesTotal : (snap?.bytes_done ?? 0)
  const done = finished ? total : (snap?.done ?? 0)
  const percent = finished ? 100 : bytesTotal > 0 ? (bytesDone / bytesTotal) * 100 : total > 0 ? (done / total) * 100 : 0
  const k = Math.min(total, done + 1)
  const current = snap?.current ?? ''
  const title = snap?.title || plan?.title || ''
  let line: string
  if (finished) line = `${items(total)} removed`
  else if (preparing) line = current || 'Getting ready…'
  else if (total > 1) line = `Deleting ${k} of ${total}`
  else line = current || 'Deleting'
  const below = finished ? 'Freed' : !preparing && total > 1 && current ? current : 'Deleted files skip the Trash'
  return {
    title: finished ? 'Done' : title,
    line,
    percent: Math.round(percent),
    preparing,
    below,
    bytesLine: bytesTotal > 0 ? `${formatBytes(bytesDone)} of ${formatBytes(bytesTotal)}` : '',
    reasons: [],
    more: 0,
    note: '',
  }
}

// The end of a run, from its result alone: what went, what it freed, and
// why anything stayed.
function endView(o: CleanOutcome, formatBytes: (n: number) => string): ProgressView {
  const stayed = o.reasons.length
  let line = o.removed > 0 ? `${items(o.removed)} removed` : 'Nothing was removed'
  if (stayed > 0) line += ` · ${items(stayed)} left`
  let below: string
  if (o.removed === 0 && stayed === 0) below = 'The clean-up gave no reason.'
  else if (o.removed === 0) below = 'Why nothing was removed:'
  else if (stayed > 0) below = 'Left in place:'
  else below = 'Deleted files skip the Trash'
  let bytesLine = `Freed ${formatBytes(o.freed)}`
  if (o.pending > 0) bytesLine += `; ${formatBytes(o.pending)} more when the programs using it close`
  return {
    title: o.removed > 0 ? 'Done' : 'Nothing removed',
    line,
    percent: 100,
    preparing: false,
    below,
    bytesLine,
    reasons: o.reasons.slice(0, 3),
    more: Math.max(0, stayed - 3),
    note: o.followed
      ? 'This clean-up was started before the page was opened; this is what it recorded.'
      : o.recovered
        ? 'The answer was lost on the way; this is what the clean-up recorded.'
        : '',
  }
}
