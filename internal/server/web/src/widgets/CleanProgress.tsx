import { useCallback, useEffect, useRef, useState } from 'react'
import { createPortal } from 'react-dom'
import { Check, Info, Trash2 } from 'lucide-react'
import { api } from '../api/index.ts'
import type { CleanKind, CleanSnapshot } from '../api/tools.ts'
import { formatBytes } from '../lib/format.ts'
import { Button } from '../ui/Button.tsx'
import { IconTile } from '../ui/IconTile.tsx'
import { ProgressBar } from '../ui/ProgressBar.tsx'
import { followClean, IDLE, progressView, runCleanProgress, type ProgressPlan, type ProgressState } from './clean_progress.ts'
import { CLEAN_KINDS, forgetSeen, markSeen, markStarting, ownRuns, seenAt, worthPickingUp } from './clean_resume.ts'

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

// Every poll notes the run it saw going, so a reload can pick up its end.
async function poll(kind: CleanKind): Promise<CleanSnapshot> {
  const snap = await api.cleanProgress(kind)
  if (snap.active) markSeen(kind, snap.started_at)
  return snap
}

export function useCleanProgress() {
  const [state, setState] = useState<ProgressState>(IDLE)
  const stops = useRef(new Set<() => void>())
  useEffect(() => {
    const running = stops.current
    return () => running.forEach((stop) => stop())
  }, [])
  const run = useCallback(<T,>(kind: CleanKind, plan: ProgressPlan, request: Promise<T>): Promise<T> => {
    ownRuns.add(kind)
    markStarting(kind, Date.now())
    const r = runCleanProgress(kind, plan, request, { poll, sleep, now: Date.now, publish: setState })
    stops.current.add(r.stop)
    return r.result.finally(() => {
      stops.current.delete(r.stop)
      ownRuns.delete(kind)
      // This page has shown the end; a reload need not show it again.
      forgetSeen(kind)
    })
  }, [])
  const close = useCallback(() => setState(IDLE), [])
  const view = state.plan ? <CleanProgressModal state={state} onClose={close} /> : null
  return { run, view }
}

// Clean-ups this page did not start but should show: one running when it
// loaded, or one this tab was following when it was reloaded. Each is
// followed to its recorded end, one at a time, each end left up until the
// user closes it.
export function ResumedCleans() {
  const [state, setState] = useState<ProgressState>(IDLE)
  const closed = useRef<() => void>(() => {})
  useEffect(() => {
    let gone = false
    let stop = () => {}
    void (async () => {
      const found = await Promise.all(CLEAN_KINDS.map((kind) => api.cleanProgress(kind).then((snap) => ({ kind, snap }), () => null)))
      for (const f of found) {
        if (gone) return
        if (!f || ownRuns.has(f.kind) || !worthPickingUp(f.snap, seenAt(f.kind))) continue
        const seen = new Promise<void>((r) => (closed.current = r))
        const run = followClean(f.kind, f.snap, { poll, sleep, now: Date.now, publish: setState })
        stop = run.stop
        if ((await run.result) !== null) await seen
        if (gone) return
        forgetSeen(f.kind)
      }
    })()
    return () => {
      gone = true
      stop()
    }
  }, [])
  const close = useCallback(() => {
    setState(IDLE)
    closed.current()
  }, [])
  return state.plan ? <CleanProgressModal state={state} onClose={close} /> : null
}

// Drawn over the whole window, sidebar included, not inside the page: a
// page's own layers (its fade-in among them) would hold it below the
// sidebar, which then stayed live mid-clean.
export function CleanProgressModal({ state, onClose }: { state: ProgressState; onClose: () => void }) {
  const v = progressView(state, formatBytes)
  const closeRef = useRef<HTMLButtonElement>(null)
  useEffect(() => {
    if (!state.hold) return
    closeRef.current?.focus()
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose()
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [state.hold, onClose])
  const ended = state.finished && state.outcome
  return createPortal(
    <div className="anim-fade fixed inset-0 z-50 flex items-center justify-center bg-black/30 p-4 backdrop-blur-sm">
      <div role="dialog" aria-modal="true" aria-label={v.title} aria-busy={!state.finished} className="anim-pop w-full max-w-[28rem] rounded-2xl bg-surface-solid p-5 shadow-[var(--shadow-pop)]">
        <div className="flex items-center gap-3">
          {state.finished ? (
            <IconTile tone={ended && state.outcome?.removed === 0 ? 'warn' : 'ok'}>{ended && state.outcome?.removed === 0 ? <Info size={16} /> : <Check size={16} />}</IconTile>
          ) : (
            <IconTile tone="cache"><Trash2 size={16} className="anim-pulse-soft" /></IconTile>
          )}
          <div className="min-w-0 flex-1">
            <h2 className="text-[14px] font-semibold text-fg">{v.title}</h2>
            <p className="truncate text-[12.5px] text-muted">{v.line}</p>
          </div>
          <span className="text-[13px] font-semibold text-fg tabular-nums">{v.percent}%</span>
        </div>
        <div className="mt-4">
          {v.preparing ? (
            <div role="progressbar" aria-label="Preparing" className="h-1.5 overflow-hidden rounded-full bg-hover">
              <div className="anim-indeterminate h-full w-1/3 rounded-full bg-accent" />
            </div>
          ) : (
            <ProgressBar value={v.percent} tone={state.finished && !(ended && state.outcome?.removed === 0) ? 'ok' : 'accent'} label={v.title} />
          )}
        </div>
        <div className="mt-2 flex justify-between gap-3 text-[12px] text-muted">
          <span className={ended ? 'min-w-0 break-words' : 'truncate'}>{v.below}</span>
          {v.bytesLine ? <span className="shrink-0 tabular-nums">{v.bytesLine}</span> : null}
        </div>
        {v.note ? <p className="mt-2 text-[12px] text-fg-2">{v.note}</p> : null}
        {v.reasons.length > 0 ? (
          <ul data-testid="clean-reasons" className="mt-2 flex flex-col gap-1 text-[12px] text-fg-2">
            {v.reasons.map((r, i) => (
              <li key={i} className="break-words">{r}</li>
            ))}
            {v.more > 0 ? <li className="text-muted">and {v.more} more</li> : null}
          </ul>
        ) : null}
        {state.hold ? (
          <div className="mt-4 flex justify-end">
            <Button ref={closeRef} variant="primary" size="sm" onClick={onClose}>
              Close
            </Button>
          </div>
        ) : null}
      </div>
    </div>,
    document.body,
  )
}
