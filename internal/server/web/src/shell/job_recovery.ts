// After a reload or a reconnection, pick up the background jobs that are
// still running: the Mac offload batch, then the archive or restore job,
// then the reinstall job. Any failure ends the recovery quietly.
import { api, type DevJob, type RebuildJob } from '../api/index.ts'
import { offloadFromJob, type OffloadProgress } from './event_reducer.ts'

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
