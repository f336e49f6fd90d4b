// The daily clean-up of idle projects: its switch, the idle threshold the
// whole page follows, what a run would free, and Run Now.
import { useState } from 'react'
import { Check, LoaderCircle, Sparkles } from 'lucide-react'
import type { DevAutoSettings, DevItem } from '../../api/index.ts'
import { cx, formatBytes, timeAgo } from '../../lib/format.ts'
import { plural } from '../../lib/words.ts'
import { Button, Card, ConfirmDialog, IconTile, Switch } from '../../ui/index.ts'
import { CountUpBytes } from '../../widgets/CountUp.tsx'
import { DAY, daysPhrase, timeUntil } from './rules.ts'

const PRESETS = [30, 60, 90, 180, 365] as const
const MIN_DAYS = 7
const MAX_DAYS = 365

export function AutoCleanCard({
  auto,
  days,
  items,
  onDays,
  onSwitch,
  onRun,
}: {
  auto: DevAutoSettings | null
  days: number
  items: DevItem[]
  onDays: (d: number) => void
  onSwitch: (on: boolean) => void
  onRun: () => void
}) {
  const [confirming, setConfirming] = useState(false)
  const now = Date.now() / 1000
  const on = auto?.enabled ?? false
  const running = auto?.running ?? false
  const preview = items.filter((it) => it.kind === 'artifact' && it.last_used && it.last_used < now - days * DAY)
  const bytes = preview.reduce((s, it) => s + it.bytes, 0)
  const projects = new Set(preview.map((it) => it.project_path || it.path)).size
  const phrase = daysPhrase(days)
  const fill = ((days - MIN_DAYS) / (MAX_DAYS - MIN_DAYS)) * 100
  return (
    <Card>
      <div className="flex flex-col gap-5 p-5 md:flex-row">
        <div className="flex min-w-0 flex-1 flex-col gap-4">
          <div className="flex items-start gap-3">
            <IconTile tone={on ? 'freed' : 'muted'}>{running ? <LoaderCircle size={16} className="animate-spin" /> : <Sparkles size={16} />}</IconTile>
            <div className="min-w-0 flex-1">
              <h2 className="text-[14px] font-semibold text-fg">Clean inactive projects automatically</h2>
              <p className="text-[12.5px] text-muted">
                Once a day, Halvora deletes build output and dependency folders from projects you haven’t touched in a while. Reinstall any of them in one click from{' '}
                <strong className="text-fg">Cleaned projects</strong>.
              </p>
            </div>
            <Switch checked={on} disabled={!auto} onChange={onSwitch} label="Auto-clean inactive projects" />
          </div>
          <div>
            <div className="flex flex-wrap items-baseline gap-2">
              <span className="text-[12.5px] text-fg-2">Clean projects untouched for</span>
              <span className="text-[15px] font-semibold text-fg tabular-nums" data-testid="auto-days">
                {days} days
              </span>
              {phrase !== `${days} days` ? <span className="text-[12.5px] text-muted">≈ {phrase}</span> : null}
            </div>
            <input
              type="range"
              min={MIN_DAYS}
              max={MAX_DAYS}
              step={1}
              value={days}
              aria-label="Days untouched before auto-cleanup"
              onChange={(e) => onDays(Number(e.target.value))}
              className="mt-2 w-full accent-[var(--accent)]"
              style={{ backgroundSize: `${fill}% 100%` }}
            />
            <div className="mt-2 flex flex-wrap gap-1.5">
              {PRESETS.map((p) => (
                <button
                  key={p}
                  type="button"
                  aria-pressed={p === days}
                  onClick={() => onDays(p)}
                  className={cx('h-7 rounded-md px-2.5 text-[12px] font-medium', p === days ? 'bg-accent-soft text-accent' : 'bg-hover text-fg-2 hover:text-fg')}
                >
                  {p === 90 ? '90 days · default' : daysPhrase(p)}
                </button>
              ))}
            </div>
          </div>
          <div className="flex flex-wrap gap-x-4 gap-y-1 text-[12px] text-muted">
            <span className="inline-flex items-center gap-1">
              <Check size={12} className="text-ok" aria-hidden /> Never touches source code, git history or caches
            </span>
            {on && auto && auto.next_run > 0 ? <span>Next check {timeUntil(auto.next_run, now)}</span> : null}
            {auto && auto.last_run > 0 ? (
              <span>
                Last run {timeAgo(auto.last_run)} · {auto.last_freed > 0 || auto.last_count > 0 ? `freed ${formatBytes(auto.last_freed)} (${auto.last_count} folders)` : 'nothing to clean'}
              </span>
            ) : null}
          </div>
        </div>
        <div className="flex w-full flex-col gap-2 rounded-xl bg-hover p-4 md:w-64">
          <span className="text-[12px] text-muted">{on ? 'Next run will free about' : 'Turning this on would free'}</span>
          <span className="font-rounded text-[28px] font-semibold text-fg">
            <CountUpBytes bytes={bytes} unitClassName="text-[14px]" />
          </span>
          <span className="text-[12px] text-muted">
            {plural(preview.length, 'folder')} in {plural(projects, 'project')}
          </span>
          <Button variant="primary" size="sm" disabled={preview.length === 0 || running} onClick={() => setConfirming(true)}>
            {running ? 'Cleaning…' : 'Run Now…'}
          </Button>
        </div>
      </div>
      <ConfirmDialog
        open={confirming}
        danger
        title={`Clean ${plural(preview.length, 'folder')} now (${formatBytes(bytes)})?`}
        body={`Deletes build output and dependency folders from ${plural(projects, 'project')} untouched for ${days}+ days. You can reinstall any of them in one click from Cleaned projects.`}
        confirmLabel="Clean now"
        onConfirm={() => {
          setConfirming(false)
          onRun()
        }}
        onCancel={() => setConfirming(false)}
      />
    </Card>
  )
}
