// After a reload or a reconnection, pick up the background jobs: the Mac
// offload batch, then the archive or restore job, then the reinstall job.
// A job the page still shows running may have ended while the stream was
// down, its last event unheard: the answer ends it on the page too. Any
// failure ends the recovery quietly.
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
    apply({ offload: offloadFromJob(off) })
    const dev = await api.devJob()
    apply({ devJob: dev })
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
  // A running job is taken; an ended one only where the page still shows
  // it running.
  const pick = <T extends { active: boolean }>(kind: JobKind, got: T | undefined, shown: T | null): T | null =>
    !got || newerSeen(kind) ? shown : got.active || shown?.active ? got : shown
  return {
    ...s,
    offloadProgress: pick('offload', r.offload, s.offloadProgress),
    devJob: pick('devJob', r.devJob, s.devJob),
    rebuildJob: r.rebuildJob && !newerSeen('rebuildJob') ? r.rebuildJob : s.rebuildJob,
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
