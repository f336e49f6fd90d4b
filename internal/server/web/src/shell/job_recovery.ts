// After a reload or a reconnection, pick up the background jobs that are
// still running: the Mac offload batch, then the archive or restore job,
// then the reinstall job. Any failure ends the recovery quietly.
import { api, type DevJob, type RebuildJob } from '../api/index.ts'
import { offloadFromJob, type LiveState, type OffloadProgress } from './event_reducer.ts'

export interface Recovered {
  offload?: OffloadProgress
  devJob?: DevJob
  rebuildJob?: RebuildJob
}

export async function recoverJobs(apply: (r: Recovered) => void): Promise<void> {
  try {
    const off = await api.offloadStatus()
    if (off.active) apply({ offload: offloadFromJob(off) })
    const dev = await api.devJob()
    if (dev.active) apply({ devJob: dev })
    const rebuild = await api.devRebuildJob()
    if (rebuild.active || rebuild.finished_at) apply({ rebuildJob: rebuild })
  } catch {
    // The stream's next reconnection tries again.
  }
}

// The events that carry a job's whole state. An answer to the recovery is
// older than any of them that arrived while it was being asked: a batch that
// ended meanwhile must not come back as running.
export const JOB_EVENTS = { offload: 'offload_batch', devJob: 'dev_job', rebuildJob: 'dev_rebuild' } as const
export type JobKind = keyof typeof JOB_EVENTS

export function applyRecovered(s: LiveState, r: Recovered, newerSeen: (kind: JobKind) => boolean): LiveState {
  const take = <K extends JobKind>(kind: K): Recovered[K] | undefined => (newerSeen(kind) ? undefined : r[kind])
  return {
    ...s,
    offloadProgress: take('offload') ?? s.offloadProgress,
    devJob: take('devJob') ?? s.devJob,
    rebuildJob: take('rebuildJob') ?? s.rebuildJob,
  }
}

// Counts the job events as they come, so a recovery can tell which of its
// answers events have overtaken.
export class JobEventCounter {
  private seen = new Map<string, number>()
  note(type: string) {
    this.seen.set(type, (this.seen.get(type) ?? 0) + 1)
  }
  mark(): (kind: JobKind) => boolean {
    const at = new Map(this.seen)
    return (kind) => (this.seen.get(JOB_EVENTS[kind]) ?? 0) !== (at.get(JOB_EVENTS[kind]) ?? 0)
  }
}
