// What the shell does with each live event, as a pure function: the next
// state and a list of effects for the shell to carry out. Being pure, it
// can run twice under StrictMode without toasting or celebrating twice,
// since the effects are carried out by whoever dispatches, once.
import type { DevJob, LiveEvent, OffloadBatchData, PlatformWords, RebuildJob } from '../api/index.ts'
import { NEUTRAL_WORDS, yours } from '../lib/platform_words.ts'
import { nothingFreed } from '../lib/moves.ts'
import { formatBytes } from '../lib/format.ts'

export interface OffloadProgress {
  active: boolean
  currentIndex: number
  totalFiles: number
  fileName: string
  filePath: string
  fileProgress: number
  fileBytes: number
  completedBytes: number
  totalBytes: number
  speedBps: number
  etaSeconds: number
  stageMessage: string
}

export interface LiveState {
  liveEvents: LiveEvent[]
  offloadProgress: OffloadProgress | null
  devJob: DevJob | null
  rebuildJob: RebuildJob | null
  refreshTick: number
}

export const INITIAL_LIVE: LiveState = { liveEvents: [], offloadProgress: null, devJob: null, rebuildJob: null, refreshTick: 0 }

export type Reload = 'status' | 'files' | 'activity'

export type Effect =
  | { kind: 'toast'; message: string; error: boolean }
  | { kind: 'celebrate'; bytes: number; title: string; subtitle: string }
  | { kind: 'reload'; what: Reload[] }
  | { kind: 'clearOffloadLater' }

const LIVE_MAX = 20
const CELEBRATE_OFFLOAD_ABOVE = 52_428_800
const plural = (n: number, noun: string) => `${n} ${noun}${n === 1 ? '' : 's'}`
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined)

export function offloadFromJob(j: {
  active: boolean
  current_index?: number
  total_files?: number
  file_name?: string
  file_path?: string
  file_progress?: number
  file_bytes?: number
  completed_bytes?: number
  total_bytes?: number
  speed_bps?: number
  eta_seconds?: number
  stage_message?: string
}): OffloadProgress {
  return {
    active: j.active,
    currentIndex: j.current_index ?? 0,
    totalFiles: j.total_files ?? 0,
    fileName: j.file_name ?? '',
    filePath: j.file_path ?? '',
    fileProgress: j.file_progress ?? 0,
    fileBytes: j.file_bytes ?? 0,
    completedBytes: j.completed_bytes ?? 0,
    totalBytes: j.total_bytes ?? 0,
    speedBps: j.speed_bps ?? 0,
    etaSeconds: j.eta_seconds ?? 0,
    stageMessage: j.stage_message ?? '',
  }
}

// After the ended batch has been shown for a moment; a batch that started
// meanwhile stays.
export const clearEndedOffload = (s: LiveState): LiveState =>
  s.offloadProgress && !s.offloadProgress.active ? { ...s, offloadProgress: null } : s

// movesOff: the daemon's reason why a move to the cloud frees nothing
// (its status's auto_moves_off), '' when moves free room.
export function reduceEvent(state: LiveState, ev: LiveEvent, words: PlatformWords = NEUTRAL_WORDS, movesOff = ''): [LiveState, Effect[]] {
  const effects: Effect[] = []
  const data = ev.data
  const message = ev.message ?? ''
  switch (ev.type) {
    case 'connected':
      return [state, effects]
    case 'dev_scan':
    case 'app_scan':
      return [{ ...state, refreshTick: state.refreshTick + 1 }, effects]
    case 'dev_auto': {
      if (!isObject(data)) return [state, effects]
      const next = { ...state, refreshTick: state.refreshTick + 1 }
      if (data.running === false) {
        const freed = num(data.freed) ?? 0
        if (data.error) effects.push({ kind: 'toast', message, error: true })
        else if (freed > 0) {
          const projects = num(data.projects) ?? 0
          effects.push({
            kind: 'celebrate',
            bytes: freed,
            title: `Auto-cleanup tidied ${plural(projects, 'idle project')}`,
            subtitle: 'freed automatically from projects you haven’t touched in a while.',
          })
          effects.push({ kind: 'reload', what: ['status', 'activity'] })
        } else effects.push({ kind: 'toast', message, error: false })
      }
      return [next, effects]
    }
    case 'dev_rebuild': {
      if (!isObject(data)) return [state, effects]
      const job = data as unknown as RebuildJob
      const next = { ...state, rebuildJob: job }
      if (state.rebuildJob?.active && !job.active) {
        const tasks = job.tasks ?? []
        const ok = tasks.filter((t) => t.status === 'ok').length
        if (ok > 0) effects.push({ kind: 'toast', message: `Reinstalled ${plural(ok, 'folder')}`, error: false })
        const bad = tasks.find((t) => t.status === 'error')
        if (bad) effects.push({ kind: 'toast', message: `${bad.project} / ${bad.rel_path}: ${bad.error ?? ''}`, error: true })
        next.refreshTick = state.refreshTick + 1
        effects.push({ kind: 'reload', what: ['activity'] })
      }
      return [next, effects]
    }
    case 'dev_job': {
      if (!isObject(data)) return [state, effects]
      const job = data as unknown as DevJob
      const next = { ...state, devJob: job }
      if (!job.active) {
        next.refreshTick = state.refreshTick + 1
        if (job.error) effects.push({ kind: 'toast', message: job.error, error: true })
        else if (job.kind === 'archive' && (job.bytes ?? 0) > 0 && movesOff)
          effects.push({ kind: 'toast', message: `${job.project} archived to the cloud. ${nothingFreed(movesOff)}`, error: false })
        else if (job.kind === 'archive' && (job.bytes ?? 0) > 0)
          effects.push({
            kind: 'celebrate',
            bytes: job.bytes ?? 0,
            title: `${job.project} archived to the cloud`,
            subtitle: `freed on ${yours(words)}. Restore it any time in one click.`,
          })
        else effects.push({ kind: 'toast', message: job.message, error: false })
        effects.push({ kind: 'reload', what: ['status', 'activity'] })
      }
      return [next, effects]
    }
    case 'offload_batch': {
      if (!isObject(data)) return [state, effects]
      return live(offloadBatch(state, ev, data as unknown as OffloadBatchData, effects, words, movesOff), ev, effects)
    }
    case 'offload_stage': {
      const p = state.offloadProgress
      const next = p?.active ? { ...state, offloadProgress: { ...p, fileProgress: ev.progress ?? p.fileProgress, stageMessage: message } } : state
      return live(next, ev, effects)
    }
    case 'upload': {
      const p = state.offloadProgress
      if (!p?.active) return live(state, ev, effects)
      const d = isObject(data) ? data : {}
      const next = {
        ...state,
        offloadProgress: {
          ...p,
          fileProgress: Math.max(p.fileProgress, Math.min(95, ev.progress ?? 0)),
          speedBps: num(d.speed_bps) ?? p.speedBps,
          etaSeconds: num(d.eta_seconds) ?? p.etaSeconds,
          stageMessage: message,
        },
      }
      return live(next, ev, effects)
    }
    default:
      return live(state, ev, effects)
  }
}

function offloadBatch(state: LiveState, ev: LiveEvent, d: OffloadBatchData, effects: Effect[], words: PlatformWords, movesOff: string): LiveState {
  if (d.active) {
    return {
      ...state,
      offloadProgress: {
        active: true,
        currentIndex: d.current_index ?? 1,
        totalFiles: d.total_files ?? 1,
        fileName: d.file_name ?? '',
        filePath: d.file_path || ev.path || '',
        fileProgress: 0,
        fileBytes: d.file_bytes ?? 0,
        completedBytes: d.completed_bytes ?? 0,
        totalBytes: d.total_bytes ?? 0,
        speedBps: 0,
        etaSeconds: 0,
        stageMessage: ev.message ?? '',
      },
    }
  }
  const n = d.offloaded ?? 0
  const c = d.completed_bytes ?? 0
  if (n > 0) {
    if (movesOff) effects.push({ kind: 'toast', message: `Moved ${plural(n, 'file')} to the cloud. ${nothingFreed(movesOff)}`, error: false })
    else if (c > CELEBRATE_OFFLOAD_ABOVE)
      effects.push({
        kind: 'celebrate',
        bytes: c,
        title: `${plural(n, 'file')} moved to the cloud`,
        subtitle: `freed on ${yours(words)}. Open them any time; they download on demand.`,
      })
    else effects.push({ kind: 'toast', message: `Moved ${plural(n, 'file')} to the cloud, freed ${formatBytes(c)}`, error: false })
  }
  if (d.errors && d.errors.length > 0)
    effects.push({ kind: 'toast', message: `${d.errors.length} file(s) were skipped: ${d.errors[0]}`, error: true })
  const p = state.offloadProgress
  effects.push({ kind: 'clearOffloadLater' })
  if (!p) return state
  return {
    ...state,
    offloadProgress: { ...p, active: false, fileProgress: 100, completedBytes: d.completed_bytes ?? p.totalBytes, stageMessage: ev.message ?? '' },
  }
}

// Every event the cases above let through joins the live list, once per
// path and type; some also mean the drive changed.
function live(state: LiveState, ev: LiveEvent, effects: Effect[]): [LiveState, Effect[]] {
  const rest = state.liveEvents.filter((e) => !(e.path === ev.path && e.type === ev.type))
  const next = { ...state, liveEvents: [ev, ...rest].slice(0, LIVE_MAX) }
  if (ev.progress === 100 || ev.type === 'evict' || ev.type === 'sync' || ev.type === 'mount')
    effects.push({ kind: 'reload', what: ['status', 'files', 'activity'] })
  return [next, effects]
}
