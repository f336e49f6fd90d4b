// The clean-up progress run, as a plain machine: it shows the plan while
// the page's clean-up request runs, polls the daemon's progress registry,
// keeps the modal up long enough to be read, and hands back the request's
// result or failure. Clock and poll are passed in, so tests drive time.
import type { CleanKind, CleanSnapshot } from '../api/tools.ts'

export interface ProgressPlan {
  title: string
  count: number
  bytes: number
}

export interface ProgressState {
  plan: ProgressPlan | null
  snapshot: CleanSnapshot | null
  finished: boolean
}

export const IDLE: ProgressState = { plan: null, snapshot: null, finished: false }

export interface ProgressDeps {
  poll: (kind: CleanKind) => Promise<CleanSnapshot>
  sleep: (ms: number) => Promise<void>
  now: () => number
  publish: (state: ProgressState) => void
}

export const POLL_MS = 250
export const MIN_SHOWN_MS = 900
export const DONE_SHOWN_MS = 550

export interface ProgressRun<T> {
  result: Promise<T>
  // Stops polling and drops late answers, as when the modal goes away.
  stop: () => void
}

export function runCleanProgress<T>(kind: CleanKind, plan: ProgressPlan, request: Promise<T>, deps: ProgressDeps): ProgressRun<T> {
  let state: ProgressState = { plan, snapshot: null, finished: false }
  let polling = true
  const set = (next: ProgressState) => {
    state = next
    deps.publish(state)
  }
  set(state)
  const start = deps.now()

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

  const result = (async () => {
    try {
      const value = await request
      const shown = deps.now() - start
      if (shown < MIN_SHOWN_MS) await deps.sleep(MIN_SHOWN_MS - shown)
      polling = false
      set({ ...state, finished: true })
      await deps.sleep(DONE_SHOWN_MS)
      return value
    } finally {
      polling = false
      set(IDLE)
    }
  })()

  return {
    result,
    stop: () => {
      polling = false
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
}

export function progressView(state: ProgressState, formatBytes: (n: number) => string): ProgressView {
  const { plan, snapshot: snap, finished } = state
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
  if (finished) line = `${total} item${total === 1 ? '' : 's'} removed`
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
  }
}
