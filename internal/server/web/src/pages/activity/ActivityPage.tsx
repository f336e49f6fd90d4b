// The space freed over the last 30 days, the transfers running now, and
// the activity log grouped by day under a filter of event types.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { AlertTriangle, ArrowDownToLine, ArrowUpFromLine, CircleDot, Cloud, Hammer, RotateCcw } from 'lucide-react'
import { api, type ActivityEntry, type Insights, type LiveEvent } from '../../api/index.ts'
import { formatBytes, homeTilde, timeAgo } from '../../lib/format.ts'
import { useSubTab } from '../../shell/navigation.ts'
import { HeaderTabs, TabPanel } from '../../shell/SubTabBar.tsx'
import { Card, CardHeader } from '../../ui/Card.tsx'
import { EmptyState } from '../../ui/EmptyState.tsx'
import { IconTile, type TileTone } from '../../ui/IconTile.tsx'
import { Pill } from '../../ui/Pill.tsx'
import { ProgressBar } from '../../ui/ProgressBar.tsx'
import { FreedBars } from '../../widgets/FreedBars.tsx'
import { HeroCard, HeroStat } from '../../widgets/HeroCard.tsx'
import { FILTERS, freedDays, freedSummary, groupByDay, transfersInProgress, typeCounts, type ActivityFilter } from './activity_rules.ts'

const LABELS: Record<ActivityFilter, string> = {
  all: 'All',
  upload: 'Uploads',
  evict: 'Moved to cloud',
  hydrate: 'Downloads',
  devclean: 'Cleanup',
  error: 'Errors',
}

const ICONS: Record<string, { tone: TileTone; icon: ReactNode }> = {
  upload: { tone: 'ok', icon: <ArrowUpFromLine size={15} /> },
  evict: { tone: 'cloud', icon: <Cloud size={15} /> },
  hydrate: { tone: 'accent', icon: <ArrowDownToLine size={15} /> },
  devclean: { tone: 'warn', icon: <Hammer size={15} /> },
  devrestore: { tone: 'ok', icon: <RotateCcw size={15} /> },
}

function EventIcon({ type }: { type: string }) {
  if (type === 'error') {
    return (
      <span aria-hidden className="inline-flex size-8 shrink-0 items-center justify-center rounded-lg bg-danger-soft text-danger">
        <AlertTriangle size={15} />
      </span>
    )
  }
  const it = ICONS[type] ?? { tone: 'muted' as const, icon: <CircleDot size={15} /> }
  return <IconTile tone={it.tone}>{it.icon}</IconTile>
}

export function ActivityPage({ history, liveEvents }: { history: ActivityEntry[]; liveEvents: LiveEvent[] }) {
  const [insights, setInsights] = useState<Insights | null>(null)
  const [tab, setTab] = useSubTab(FILTERS, 'all')
  const alive = useRef(true)
  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  // A new row may be a cleanup, so the freed figures are asked again.
  const rowCount = history.length
  useEffect(() => {
    api
      .insights()
      .then((i) => {
        if (alive.current) setInsights(i)
      })
      .catch(() => {
        // The figures keep what they showed; the next change asks again.
      })
  }, [rowCount])

  const days = useMemo(() => freedDays(insights?.freed_by_day, 30), [insights])
  const summary = freedSummary(days)
  const transfers = transfersInProgress(liveEvents)
  const counts = typeCounts(history)
  const rows = tab === 'all' ? history : history.filter((r) => r.event_type === tab)
  const groups = groupByDay(rows)

  return (
    <div className="flex flex-col gap-4">
      <HeaderTabs
        label="Filter activity"
        value={tab}
        onChange={(id) => setTab(id as ActivityFilter)}
        tabs={FILTERS.map((id) => ({ id, label: LABELS[id], count: counts[id], highlight: id === 'error' && counts.error > 0 }))}
      />
      <HeroCard
        tone="activity"
        eyebrow="Freed in the last 30 days"
        bytes={summary.total}
        caption={summary.total > 0 ? 'Every bar is a day you got space back.' : 'Clean something up and it shows here.'}
      >
        <div className="mb-3 flex flex-wrap gap-8">
          <HeroStat label="Best day" value={summary.best > 0 ? formatBytes(summary.best) : '—'} />
          <HeroStat label="Days with a cleanup" value={summary.activeDays} />
          <HeroStat label="Events logged" value={history.length} />
        </div>
        <FreedBars points={days} height={52} onHero />
      </HeroCard>

      {transfers.length > 0 ? (
        <Card>
          <CardHeader
            title="In progress"
            actions={
              <Pill tone="accent" dot pulse>
                {transfers.length} active
              </Pill>
            }
          />
          <ul data-testid="transfers" className="flex flex-col gap-3 px-4 pb-4">
            {transfers.map((e, i) => (
              <li key={`${e.type}-${e.path ?? i}`} className="text-[12.5px]">
                <div className="mb-1 flex items-center gap-2">
                  <span className="min-w-0 flex-1 truncate text-fg">{e.message ?? e.path ?? ''}</span>
                  <span className="shrink-0 text-muted">{Math.round(e.progress ?? 0)}%</span>
                </div>
                <ProgressBar value={e.progress ?? 0} label={e.message ?? e.path ?? 'Transfer'} />
              </li>
            ))}
          </ul>
        </Card>
      ) : null}

      <TabPanel id={tab}>
        <Card>
          <CardHeader
            title={tab === 'all' ? 'Everything' : LABELS[tab]}
            actions={
              <Pill tone="ok" dot pulse>
                Live
              </Pill>
            }
          />
          {rows.length === 0 ? (
            tab === 'all' ? (
              <EmptyState title="No activity yet" body="Uploads, offloads and downloads will appear here as they happen." />
            ) : (
              <EmptyState title="Nothing here" body="No events of this type yet." />
            )
          ) : (
            <div data-testid="activity-list" className="border-t border-line">
              {groups.map((g, gi) => (
                <section key={`${gi}-${g.heading}`} aria-label={g.heading}>
                  <h3 className="sticky z-[1] border-b border-line bg-surface-solid px-4 py-1.5 text-[11.5px] font-semibold text-muted" style={{ top: 'var(--header-h, 0px)' }}>
                    {g.heading}
                  </h3>
                  <ul className="divide-y divide-line">
                    {g.rows.map((r) => (
                      <li key={r.id} data-type={r.event_type} className="flex items-center gap-3 px-4 py-2.5 text-[12.5px]">
                        <EventIcon type={r.event_type} />
                        <div className="min-w-0 flex-1">
                          <p className="break-words text-fg">{r.message}</p>
                          <p className="truncate font-mono text-[11.5px] text-muted">{r.path ? homeTilde(r.path) : '/'}</p>
                        </div>
                        {r.bytes > 0 ? <span className="shrink-0 text-muted">{formatBytes(r.bytes)}</span> : null}
                        <span className="w-16 shrink-0 text-right text-[11.5px] text-muted">{timeAgo(r.created_at)}</span>
                      </li>
                    ))}
                  </ul>
                </section>
              ))}
            </div>
          )}
        </Card>
      </TabPanel>
    </div>
  )
}
