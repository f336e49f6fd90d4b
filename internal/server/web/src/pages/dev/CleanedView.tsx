// What the daemon cleaned, grouped by project, with the one-click
// reinstall and its live log.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { ChevronDown, CircleAlert, CircleCheck, Database, Eye, EyeOff, Folder, LoaderCircle } from 'lucide-react'
import { api, type DevHistoryItem, type RebuildJob } from '../../api/index.ts'
import { cx, formatBytes, homeTilde, timeAgo } from '../../lib/format.ts'
import { plural } from '../../lib/words.ts'
import { Button, Callout, Card, CardHeader, EmptyState, IconButton, IconTile, Pill, ProgressBar, SkeletonRows } from '../../ui/index.ts'
import { useExpiry } from '../../widgets/DevJobCard.tsx'
import { HeroCard } from '../../widgets/HeroCard.tsx'
import { finishedTasks, groupButton, groupHistory, rebuildCardLeft, rowState, runnable, type HistoryGroup, type RowState } from './rules.ts'
import { errorText } from '../../lib/words'

export interface CleanedViewProps {
  job: RebuildJob | null
  onJob: (job: RebuildJob) => void
  refreshTick: number
  onToast: (message: string, error?: boolean) => void
}


export function CleanedView({ job, onJob, refreshTick, onToast }: CleanedViewProps) {
  const [rows, setRows] = useState<DevHistoryItem[] | null>(null)
  const [expanded, setExpanded] = useState<Set<string>>(new Set())
  const [starting, setStarting] = useState(false)
  const [showOutput, setShowOutput] = useState(true)

  const load = useCallback(async () => {
    try {
      const h = await api.devHistory()
      setRows(h.items ?? [])
      if (h.job && (h.job.active || h.job.finished_at)) onJob(h.job)
    } catch (e) {
      onToast(errorText(e, 'Could not load history'), true)
      setRows((r) => r ?? [])
    }
  }, [onJob, onToast])

  useEffect(() => {
    void load()
  }, [load, refreshTick])
  // Rows turn "Back" or "Failed" as each task of the job ends.
  const finished = finishedTasks(job)
  useEffect(() => {
    if (finished > 0) void load()
  }, [finished, load])

  const jobActive = job?.active ?? false
  const reinstall = async (ids: number[]) => {
    if (ids.length === 0) return
    setStarting(true)
    try {
      const j = await api.devRebuild(ids)
      onJob(j)
      setShowOutput(true)
      onToast(`Reinstalling ${plural(j.tasks?.length || ids.length, 'folder')} in the background`)
    } catch (e) {
      onToast(errorText(e, 'Could not start reinstall'), true)
    } finally {
      setStarting(false)
    }
  }
  const stop = async () => {
    try {
      await api.devRebuildCancel()
    } catch (e) {
      // A stop that did not arrive leaves the job running: say so.
      onToast(errorText(e, 'Could not stop the reinstall'), true)
    }
  }

  const groups = groupHistory(rows ?? [])
  const projects = groups.filter((g) => g.kind === 'artifact')
  const caches = groups.filter((g) => g.kind === 'cache')
  const runnableRows = projects.flatMap((g) => g.rows.filter(runnable))
  const total = groups.reduce((s, g) => s + g.bytes, 0)
  const disabled = jobActive || starting

  return (
    <div className="flex flex-col gap-4">
      <RebuildCard job={job} showOutput={showOutput} onToggleOutput={() => setShowOutput((v) => !v)} onStop={() => void stop()} />
      <HeroCard
        tone="activity"
        eyebrow="Cleaned up so far"
        bytes={total}
        value={rows ? undefined : <span className="skeleton inline-block h-10 w-40 align-middle opacity-60" aria-hidden />}
        caption={
          rows
            ? `${plural(projects.length, 'project')} · ${plural(caches.length, 'cache')}` +
              (runnableRows.length > 0 ? ` · ${plural(runnableRows.length, 'folder')} can be reinstalled in one click` : '')
            : undefined
        }
        actions={
          runnableRows.length > 0 ? (
            <Button variant="hero" loading={starting} disabled={jobActive} onClick={() => void reinstall(runnableRows.map((r) => r.id))}>
              Reinstall everything
            </Button>
          ) : undefined
        }
      />
      <Callout title="How reinstalling works">
        Halvora runs the project’s own install command (for example <code className="font-mono">npm install</code>, <code className="font-mono">flutter pub get</code> or{' '}
        <code className="font-mono">uv sync</code>) in your login shell, so your usual PATH and tool versions apply. Build output like <code className="font-mono">build/</code> or{' '}
        <code className="font-mono">.next/</code> needs no command: it comes back on your next build.
      </Callout>
      <Card>
        {!rows ? (
          <SkeletonRows rows={6} />
        ) : projects.length === 0 ? (
          <EmptyState
            icon={<Folder size={28} />}
            title="No projects cleaned yet"
            body="Folders you delete under “Free Up Space” will be listed here, with a one-click reinstall."
          />
        ) : (
          <ul className="divide-y divide-line">
            {projects.map((g) => (
              <ProjectRow
                key={g.key}
                group={g}
                job={job}
                open={expanded.has(g.key)}
                disabled={disabled}
                onExpand={() =>
                  setExpanded((s) => {
                    const next = new Set(s)
                    if (next.has(g.key)) next.delete(g.key)
                    else next.add(g.key)
                    return next
                  })
                }
                onReinstall={(ids) => void reinstall(ids)}
              />
            ))}
          </ul>
        )}
      </Card>
      {caches.length > 0 ? (
        <Card>
          <CardHeader title="Cleared caches" subtitle="Nothing to reinstall: tools download what they need again on demand." />
          <ul className="divide-y divide-line">
            {caches.map((g) => (
              <li key={g.key} className="flex items-center gap-3 px-4 py-2.5">
                <IconTile tone="cache" size="sm">
                  <Database size={14} />
                </IconTile>
                <div className="min-w-0 flex-1">
                  <p className="truncate text-[13px] font-medium text-fg">{g.name}</p>
                  <p className="truncate text-[12px] text-muted">
                    {homeTilde(g.path)} · cleared {timeAgo(g.cleanedAt)}
                    {g.rows.length > 1 ? ` · ${g.rows.length} times` : ''}
                  </p>
                </div>
                <span className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(g.bytes)}</span>
              </li>
            ))}
          </ul>
        </Card>
      ) : null}
    </div>
  )
}

function RebuildCard({ job, showOutput, onToggleOutput, onStop }: { job: RebuildJob | null; showOutput: boolean; onToggleOutput: () => void; onStop: () => void }) {
  const left = rebuildCardLeft(job, Date.now() / 1000)
  useExpiry(left)
  const pane = useRef<HTMLPreElement>(null)
  const log = (job?.log ?? []).join('\n')
  useLayoutEffect(() => {
    if (pane.current) pane.current.scrollTop = pane.current.scrollHeight
  }, [log, showOutput])
  if (!job || left === null) return null
  const tasks = job.tasks ?? []
  const errors = tasks.filter((t) => t.status === 'error').length
  const finished = finishedTasks(job)
  const current = tasks[job.current] ?? tasks.find((t) => t.status === 'running')
  const title = job.active
    ? `Reinstalling ${current?.project ?? ''} / ${current?.rel_path ?? ''}`
    : errors > 0
      ? `Reinstall finished with ${plural(errors, 'error')}`
      : 'Reinstall complete'
  return (
    <Card className="p-4">
      <div className="flex items-center gap-3">
        {job.active ? (
          <LoaderCircle size={18} className="animate-spin text-accent" aria-hidden />
        ) : errors > 0 ? (
          <CircleAlert size={18} className="text-danger" aria-hidden />
        ) : (
          <CircleCheck size={18} className="text-ok" aria-hidden />
        )}
        <div className="min-w-0 flex-1">
          <p className="truncate text-[13px] font-semibold text-fg">{title}</p>
          <p className={cx('truncate text-[12px] text-muted', job.active && 'font-mono')}>
            {job.active ? (current?.cmd ?? '') : `${finished - errors} of ${plural(tasks.length, 'folder')} back`}
          </p>
        </div>
        <span className="text-[12.5px] text-muted tabular-nums">
          {finished}/{tasks.length}
        </span>
        <IconButton label={showOutput ? 'Hide output' : 'Show output'} onClick={onToggleOutput}>
          {showOutput ? <EyeOff size={14} aria-hidden /> : <Eye size={14} aria-hidden />}
        </IconButton>
        {job.active ? (
          <Button size="sm" onClick={onStop}>
            Stop
          </Button>
        ) : null}
      </div>
      <div className="mt-3">
        <ProgressBar value={tasks.length > 0 ? (finished / tasks.length) * 100 : 0} tone={!job.active && errors === 0 ? 'ok' : 'accent'} label="Reinstall progress" />
      </div>
      {showOutput ? (
        <pre
          ref={pane}
          role="log"
          aria-live="polite"
          aria-label="Reinstall output"
          tabIndex={0}
          data-testid="rebuild-output"
          className="mt-3 max-h-56 overflow-auto rounded-lg bg-[#1d1d1f] p-3 font-mono text-[11.5px] whitespace-pre-wrap text-[#e5e5ea]"
        >
          {log || 'Waiting for output…'}
        </pre>
      ) : null}
    </Card>
  )
}

const STATE_BADGE: Record<RowState, { label: string; tone: 'accent' | 'neutral' | 'ok' | 'danger' }> = {
  running: { label: 'Installing', tone: 'accent' },
  queued: { label: 'Queued', tone: 'neutral' },
  back: { label: 'Back', tone: 'ok' },
  failed: { label: 'Failed', tone: 'danger' },
  deleted: { label: 'Deleted', tone: 'neutral' },
}

function ProjectRow({
  group: g,
  job,
  open,
  disabled,
  onExpand,
  onReinstall,
}: {
  group: HistoryGroup
  job: RebuildJob | null
  open: boolean
  disabled: boolean
  onExpand: () => void
  onReinstall: (ids: number[]) => void
}) {
  const present = g.rows.filter((r) => r.present).length
  const button = groupButton(g, job)
  const ids = g.rows.filter(runnable).map((r) => r.id)
  return (
    <li className="px-4 py-3" data-testid="cleaned-project">
      <div className="flex items-center gap-3">
        <IconButton label={open ? `Hide ${g.name} folders` : `Show ${g.name} folders`} aria-expanded={open} onClick={onExpand}>
          <ChevronDown size={15} aria-hidden className={cx('transition-transform', !open && '-rotate-90')} />
        </IconButton>
        <IconTile tone="dev" size="sm">
          <Folder size={14} />
        </IconTile>
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <span className="truncate text-[13px] font-medium text-fg">{g.name}</span>
            {present === g.rows.length ? <Pill tone="ok">Restored</Pill> : present > 0 ? <Pill tone="ok">{`${present}/${g.rows.length} back`}</Pill> : null}
          </div>
          <p className="truncate text-[12px] text-muted">
            {homeTilde(g.path)} · {plural(g.rows.length, 'folder')} · cleaned {timeAgo(g.cleanedAt)}
          </p>
        </div>
        <span className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(g.bytes)}</span>
        <Button size="sm" className="w-[110px]" loading={button === 'Installing'} disabled={ids.length === 0 || disabled} onClick={() => onReinstall(ids)}>
          {button}
        </Button>
      </div>
      {open ? (
        <ul className="mt-2 ml-10 flex flex-col gap-2 border-l border-line pl-4">
          {g.rows.map((r) => {
            const state = rowState(r, job)
            const badge = STATE_BADGE[state]
            const label = r.present ? 'Run again' : state === 'failed' ? 'Retry' : r.can_run ? 'Reinstall' : '—'
            return (
              <li key={r.id} className="flex items-center gap-3 text-[12.5px]" data-testid="cleaned-row">
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2">
                    <span className="font-mono text-fg">{r.rel_path}</span>
                    <Pill tone={badge.tone} dot={state === 'running'} pulse={state === 'running'}>
                      {badge.label}
                    </Pill>
                  </div>
                  <p className={cx('truncate text-[11.5px]', state === 'failed' ? 'text-danger' : 'text-muted')}>
                    {state === 'failed' ? (
                      r.last_error
                    ) : r.restore_cmd ? (
                      <span className="font-mono">{r.restore_cmd}</span>
                    ) : r.present ? (
                      'Recreated by a build'
                    ) : (
                      'Comes back automatically on your next build'
                    )}
                    {r.restored_at > 0 && state === 'back' ? ` · reinstalled ${timeAgo(r.restored_at)}` : ''}
                  </p>
                </div>
                <span className="text-muted tabular-nums">{formatBytes(r.bytes)}</span>
                <Button size="sm" className="w-[110px]" disabled={disabled || !r.can_run} onClick={() => onReinstall([r.id])}>
                  {label}
                </Button>
              </li>
            )
          })}
        </ul>
      ) : null}
    </li>
  )
}
