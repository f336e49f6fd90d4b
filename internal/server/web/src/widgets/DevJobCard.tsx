// The archive or restore job, shown above the Developer and Applications
// pages while it runs and for a short while after it ends.
import { useEffect, useState } from 'react'
import { CircleAlert, CircleCheck, LoaderCircle } from 'lucide-react'
import type { DevJob } from '../api/dev.ts'
import { cx } from '../lib/format.ts'
import { ProgressBar } from '../ui/ProgressBar.tsx'

export const JOB_LINGER_S = 30

// Seconds until a finished job's card should go, or null when it shows no
// longer (or, while active, has no end yet).
export function jobCardLeft(job: DevJob | null, nowS: number): number | null {
  if (!job) return null
  if (job.active) return Infinity
  if (!job.finished_at) return null
  const left = job.finished_at + JOB_LINGER_S - nowS
  return left > 0 ? left : null
}

// A clock that re-renders once when a deadline `left` seconds away passes.
export function useExpiry(left: number | null): void {
  const [, setTick] = useState(0)
  useEffect(() => {
    if (left === null || !Number.isFinite(left)) return
    const t = setTimeout(() => setTick((n) => n + 1), Math.ceil(left * 1000) + 50)
    return () => clearTimeout(t)
  }, [left])
}

export function DevJobCard({ job }: { job: DevJob | null }) {
  const left = jobCardLeft(job, Date.now() / 1000)
  useExpiry(left)
  if (!job || left === null) return null
  const failed = Boolean(job.error)
  return (
    <div role="status" className="card anim-fade-up flex flex-col gap-2 p-4">
      <div className="flex items-center gap-3">
        {job.active ? (
          <LoaderCircle size={18} className="animate-spin text-accent" aria-hidden />
        ) : failed ? (
          <CircleAlert size={18} className="text-danger" aria-hidden />
        ) : (
          <CircleCheck size={18} className="text-ok" aria-hidden />
        )}
        <div className="min-w-0 flex-1">
          <p className="truncate text-[13px] font-semibold text-fg">
            {job.kind === 'restore' ? 'Restoring' : 'Archiving'} {job.project}
          </p>
          <p className={cx('truncate text-[12px]', failed ? 'text-danger' : 'text-muted')}>{job.message || job.error}</p>
        </div>
        <span className="text-[13px] font-semibold text-fg tabular-nums">{Math.round(job.progress)}%</span>
      </div>
      <ProgressBar value={job.progress} tone={!job.active && !failed ? 'ok' : 'accent'} label={job.kind === 'restore' ? 'Restore progress' : 'Archive progress'} />
      {!job.active && !failed && job.skipped && job.skipped.length > 0 && (
        <div className="text-[12px] text-muted">
          <p className="font-semibold text-fg">{job.kind === 'restore' ? 'Not restored' : 'Not archived'}</p>
          <ul className="mt-1 flex flex-col gap-0.5">
            {job.skipped.map((s) => (
              <li key={s.path} className="truncate">
                <span className="font-mono">{s.path}</span> ({s.reason})
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  )
}
