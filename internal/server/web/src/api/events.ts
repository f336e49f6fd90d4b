// The live event stream (/api/events): events.Event as the daemon sends it,
// with the data of the event types the shell acts on. parseEvent is the
// JSON boundary: a frame that is not an event object gives null.
import type { DevJob, RebuildJob } from './dev.ts'

export interface OffloadBatchData {
  active: boolean
  current_index?: number
  total_files?: number
  file_name?: string
  file_path?: string
  file_bytes?: number
  completed_bytes?: number
  total_bytes?: number
  offloaded?: number
  errors?: string[] | null
}

export interface DevAutoData {
  running: boolean
  error?: string
  freed?: number
  removed?: number
  projects?: number
  manual?: boolean
}

export interface UploadData {
  speed_bps?: number
  eta_seconds?: number
}

interface EventBase<T extends string, D> {
  type: T
  path?: string
  message?: string
  progress?: number
  bytes?: number
  timestamp?: number
  data?: D
}

export type LiveEvent =
  | EventBase<'offload_batch', OffloadBatchData>
  | EventBase<'dev_auto', DevAutoData>
  | EventBase<'dev_job', DevJob>
  | EventBase<'dev_rebuild', RebuildJob>
  | EventBase<'upload', UploadData>
  | EventBase<string, unknown>

export function parseEvent(text: string): LiveEvent | null {
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch {
    return null
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null
  const type = (v as { type?: unknown }).type
  if (typeof type !== 'string') return null
  return v as LiveEvent
}
