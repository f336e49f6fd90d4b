// The default page: how full the computer is and where that is going, what has
// been freed so far, and the quickest ways to get space back, each a link
// to the page that acts on it.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { AppWindow, ArrowRight, Cloud, Code2, Database, FileClock, HardDrive, Sparkles, TriangleAlert, Wand2 } from 'lucide-react'
import { api, type DevAutoSettings, type Insights, type Status } from '../../api/index.ts'
import { lastDays } from '../../lib/days.ts'
import { combinedSpace, cx, formatBytes } from '../../lib/format.ts'
import { navigate, useSubTab } from '../../shell/navigation.ts'
import { HeaderTabs, TabPanel } from '../../shell/SubTabBar.tsx'
import { Button } from '../../ui/Button.tsx'
import { Callout } from '../../ui/Callout.tsx'
import { Card, CardHeader } from '../../ui/Card.tsx'
import { IconTile, type TileTone } from '../../ui/IconTile.tsx'
import { Legend, SegmentBar, type LegendItem, type Segment } from '../../ui/SegmentBar.tsx'
import { CountUpBytes } from '../../widgets/CountUp.tsx'
import { FreedBars } from '../../widgets/FreedBars.tsx'
import { useTilt } from '../../widgets/HeroCard.tsx'
import { Medal } from '../../widgets/Medal.tsx'
import { milestoneProgress, MILESTONES } from '../../widgets/milestones.ts'
import { Sparkline } from '../../widgets/Sparkline.tsx'
import { onMac, useWords, yours } from '../../lib/platform_words.ts'
import {
  appFigures, autoCleanBody, byDay, cachesBody, devBody, devFigures, forecastLine, forecastWarning, freePercent, greeting, health,
  HEALTH_LABEL, largeOldBody, largeOldFigures, reclaimable, syncedBody, unusedBody, type AppFigures, type DevFigures,
} from './overview_rules.ts'

export const SCAN_REPEAT_MS = 2000
const TABS = ['foryou', 'storage', 'milestones'] as const
type Tab = (typeof TABS)[number]

const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : 'Couldn’t reach the Halvora service')

// A scan's last answer: its figures once a result came, and the error of a
// failed request while none has.
interface Loaded<T> {
  figures: T | null
  error: string
}
const NOTHING = { figures: null, error: '' }

export interface OverviewProps {
  status: Status | null
  refreshTick: number
  onFreeSpace: () => void
  evicting: boolean
}

export function OverviewPage({ status, refreshTick, onFreeSpace, evicting }: OverviewProps) {
  const words = useWords()
  const [insights, setInsights] = useState<Insights | null>(null)
  const [dev, setDev] = useState<Loaded<DevFigures>>(NOTHING)
  const [apps, setApps] = useState<Loaded<AppFigures>>(NOTHING)
  const [largeOld, setLargeOld] = useState<Loaded<{ bytes: number; count: number }>>(NOTHING)
  const [devAuto, setDevAuto] = useState<DevAutoSettings | null>(null)
  const [tab, setTab] = useSubTab(TABS, 'foryou')
  const alive = useRef(true)
  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  useEffect(() => {
    api
      .insights()
      .then((i) => alive.current && setInsights(i))
      .catch(() => {
        // The forecast and the charts keep what they showed; the next tick asks again.
      })
  }, [refreshTick])

  // The developer and app scans are asked together, and again every two
  // seconds while either is still scanning, until the page is left.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined
    let stopped = false
    const round = async () => {
      const now = Date.now() / 1000
      const [d, a] = await Promise.allSettled([api.devScan(), api.appScan()])
      void api
        .devAuto()
        .then((s) => !stopped && setDevAuto(s))
        .catch(() => {})
      if (stopped) return
      if (d.status === 'fulfilled') {
        if (d.value.result) setDev({ figures: devFigures(d.value.result), error: '' })
        else if (!d.value.scanning && d.value.error) setDev((p) => (p.figures ? p : { figures: null, error: d.value.error }))
      } else setDev((p) => (p.figures ? p : { figures: null, error: messageOf(d.reason) }))
      if (a.status === 'fulfilled') {
        if (a.value.result) setApps({ figures: appFigures(a.value.result, now), error: '' })
        else if (!a.value.scanning && a.value.error) setApps((p) => (p.figures ? p : { figures: null, error: a.value.error }))
      } else setApps((p) => (p.figures ? p : { figures: null, error: messageOf(a.reason) }))
      const scanning = (d.status === 'fulfilled' && d.value.scanning) || (a.status === 'fulfilled' && a.value.scanning)
      if (scanning) timer = setTimeout(() => void round(), SCAN_REPEAT_MS)
    }
    void round()
    return () => {
      stopped = true
      clearTimeout(timer)
    }
  }, [refreshTick])

  useEffect(() => {
    api
      .scanMacFolders(true)
      .then((r) => alive.current && setLargeOld({ figures: largeOldFigures(r), error: '' }))
      .catch((e: unknown) => alive.current && setLargeOld({ figures: null, error: messageOf(e) }))
  }, [])

  const total = status?.disk?.total_bytes ?? 0
  const free = status?.disk?.free_bytes ?? 0
  const used = Math.max(0, total - free)
  const figures = { dev: dev.figures, apps: apps.figures, largeOld: largeOld.figures }
  const canFree = reclaimable(figures)
  const savedBytes = status?.stats?.saved_disk_bytes ?? 0
  const cleanedBytes = status?.dev_freed_bytes ?? 0
  const freedTotal = savedBytes + cleanedBytes
  const progress = milestoneProgress(freedTotal)
  const warning = forecastWarning(insights?.forecast, words)

  return (
    <div className="flex flex-col gap-4">
      <HeaderTabs
        label="Overview sections"
        value={tab}
        onChange={(id) => setTab(id as Tab)}
        tabs={[
          { id: 'foryou', label: 'Recommendations', count: canFree > 0 ? formatBytes(canFree) : undefined, highlight: canFree > 0 },
          { id: 'storage', label: 'Storage' },
          { id: 'milestones', label: 'Milestones', count: `${progress.earned}/${MILESTONES.length}` },
        ]}
      />
      <div className="flex flex-wrap items-center gap-x-3 gap-y-1">
        <h2 className="text-[20px] font-semibold text-fg">{greeting(new Date().getHours())}</h2>
        <p data-testid="overview-summary" className="text-[13px] text-fg-2">
          {canFree > 0 ? (
            <>
              You can get back <b className="text-fg">{formatBytes(canFree)}</b> today.
            </>
          ) : (
            `Here’s how ${yours(words)} is doing.`
          )}
        </p>
        {total > 0 ? <HealthPill free={free} total={total} /> : null}
      </div>

      {warning && insights?.forecast ? (
        <Callout
          tone="warn"
          icon={<TriangleAlert size={16} />}
          title={warning}
          action={
            <Button size="sm" onClick={() => navigate('space')}>
              See What’s Using It
            </Button>
          }
        >
          Free space has been going down by about {formatBytes(insights.forecast.per_day)} a day. The suggestions below are the quickest ways to get ahead of it.
        </Callout>
      ) : null}

      <div className="grid gap-4 lg:grid-cols-5">
        <VolumeCard status={status} insights={insights} />
        <Card className="flex flex-col lg:col-span-2">
          <CardHeader
            title="Freed with Halvora"
            actions={
              <Button size="sm" variant="ghost" icon={<ArrowRight size={14} aria-hidden />} onClick={() => navigate('activity')}>
                Activity
              </Button>
            }
          />
          <FreedCard freedByDay={insights?.freed_by_day ?? null} freedTotal={freedTotal} saved={savedBytes} cleaned={cleanedBytes} />
        </Card>
      </div>

      <TabPanel id={tab}>
        {tab === 'foryou' ? (
          <Recommendations
            dev={dev}
            apps={apps}
            largeOld={largeOld}
            synced={status?.stats?.synced_files ?? 0}
            localBytes={status?.stats?.local_cache_bytes ?? 0}
            devAuto={devAuto}
            onFreeSpace={onFreeSpace}
            evicting={evicting}
          />
        ) : tab === 'storage' ? (
          <StoragePanel total={total} free={free} used={used} dev={dev.figures} apps={apps.figures} largeOld={largeOld.figures} />
        ) : (
          <MilestonesPanel freedTotal={freedTotal} />
        )}
      </TabPanel>
    </div>
  )
}

// The tone is carried by the dot and the border; the words stay in the
// page's own text colour, legible on either theme.
function HealthPill({ free, total }: { free: number; total: number }) {
  const h = health(free, total)
  const tone = h === 'healthy' ? ['border-ok/40', 'bg-ok'] : h === 'ok' ? ['border-accent/40', 'bg-accent'] : ['border-warn/40', 'bg-warn']
  return (
    <span
      data-testid="health"
      data-health={h}
      className={cx('inline-flex items-center gap-1.5 rounded-full border bg-surface-solid px-2 py-0.5 text-[11.5px] font-medium text-fg', tone[0])}
    >
      <span aria-hidden className={cx('size-1.5 rounded-full', tone[1])} />
      {HEALTH_LABEL[h]}
    </span>
  )
}

function VolumeCard({ status, insights }: { status: Status | null; insights: Insights | null }) {
  const words = useWords()
  const tilt = useTilt()
  const total = status?.disk?.total_bytes ?? 0
  const free = status?.disk?.free_bytes ?? 0
  const used = Math.max(0, total - free)
  const usedPct = total > 0 ? 100 - freePercent(free, total) : 0
  const [bar, setBar] = useState(0)
  useEffect(() => {
    const t = setTimeout(() => setBar(usedPct), 120)
    return () => clearTimeout(t)
  }, [usedPct])
  const space = combinedSpace(status)
  const trend = useMemo(() => (insights?.snapshots ?? []).map((s) => ({ day: s.day, value: s.free_bytes })), [insights])
  const h = total > 0 ? health(free, total) : 'healthy'
  return (
    <div {...tilt} data-health={h === 'healthy' ? undefined : h} className="volume-card anim-fade-up flex flex-col gap-3 px-5 py-4 transition-transform duration-200 lg:col-span-3">
      <div className="relative flex items-center gap-2">
        <HardDrive size={16} aria-hidden />
        <span className="text-[13px] font-semibold">{words.disk}</span>
        {total > 0 ? <span className="vc-muted text-[12px]">{formatBytes(total)} disk</span> : null}
      </div>
      <div className="relative">
        <div className="vc-muted text-[12px]">Available</div>
        <div data-testid="volume-free" className="font-rounded text-[40px] leading-tight font-semibold">
          {total > 0 ? <CountUpBytes bytes={free} unitClassName="text-[18px]" /> : '—'}
        </div>
      </div>
      <div className="relative">
        <div className="vc-track h-2.5 overflow-hidden rounded-full">
          <div className="h-full rounded-full bg-white/90 transition-[width] duration-1000" style={{ width: `${bar}%` }} />
        </div>
        <p className="mt-1.5 text-[12.5px]">
          {total > 0 ? `${formatBytes(used)} used · ${Math.round(100 - usedPct)}% free` : 'Reading disk…'}
        </p>
      </div>
      {space.hasCloud ? (
        <span className="relative inline-flex w-fit items-center gap-1.5 rounded-full bg-black/35 px-2.5 py-1 text-[12px]">
          <Cloud size={13} aria-hidden />
          {/* One text run, so a narrow card wraps it as a sentence, not as columns. */}
          <span>
            With {status?.provider_name || 'the cloud'}: <b>{formatBytes(space.free)}</b> available of {formatBytes(space.total)}
          </span>
        </span>
      ) : null}
      <div className="relative mt-auto">
        <div className="flex flex-wrap items-baseline justify-between gap-2 text-[12px]">
          <span className="vc-muted">Free space, last 30 days</span>
          <span data-testid="forecast-line" title="Based on the typical day-to-day change over the last three weeks">
            {forecastLine(insights?.forecast, formatBytes)}
          </span>
        </div>
        {/* The chart's own muted text would vanish on the card's colours. */}
        <div className="text-white [&_.text-muted]:text-white/85">
          <Sparkline points={trend} height={52} emptyText="Tracking started. Your trend appears from tomorrow." />
        </div>
      </div>
    </div>
  )
}

function FreedCard({ freedByDay, freedTotal, saved, cleaned }: { freedByDay: Insights['freed_by_day']; freedTotal: number; saved: number; cleaned: number }) {
  const days = useMemo(() => byDay(lastDays(14), freedByDay), [freedByDay])
  const week = days.slice(-7).reduce((a, d) => a + d.value, 0)
  return (
    <div className="flex flex-1 flex-col gap-2 px-4 pb-4">
      <div data-testid="freed-total" className="font-rounded text-[32px] leading-tight font-semibold text-fg">
        <CountUpBytes bytes={freedTotal} unitClassName="text-[16px]" />
      </div>
      <p className="text-[12.5px] text-fg-2">{week > 0 ? `+${formatBytes(week)} this week` : 'Nothing freed this week yet'}</p>
      <p className="text-[12px] text-muted">
        {formatBytes(saved)} to the cloud · {formatBytes(cleaned)} cleaned
      </p>
      <div className="mt-auto pt-2">
        <FreedBars points={days} height={64} />
      </div>
    </div>
  )
}

interface RowSpec {
  key: string
  tone: TileTone
  icon: ReactNode
  title: string
  body: string
  bytes: number
  loading: boolean
  error: string
  button: ReactNode
}

function review(target: string, label = 'Review…') {
  return (
    <Button size="sm" onClick={() => navigate(target)}>
      {label}
    </Button>
  )
}

function Recommendations({
  dev,
  apps,
  largeOld,
  synced,
  localBytes,
  devAuto,
  onFreeSpace,
  evicting,
}: {
  dev: Loaded<DevFigures>
  apps: Loaded<AppFigures>
  largeOld: Loaded<{ bytes: number; count: number }>
  synced: number
  localBytes: number
  devAuto: DevAutoSettings | null
  onFreeSpace: () => void
  evicting: boolean
}) {
  const words = useWords()
  const a = apps.figures
  const l = largeOld.figures
  const sized: RowSpec[] = [
    {
      key: 'dev', tone: 'dev', icon: <Code2 size={16} />, title: 'Clean up developer files', body: devBody(dev.figures),
      bytes: dev.figures?.bytes ?? 0, loading: !dev.figures, error: dev.error, button: review('dev/build'),
    },
    {
      key: 'unused', tone: 'apps', icon: <AppWindow size={16} />, title: 'Remove unused apps', body: unusedBody(a),
      bytes: a?.unusedBytes ?? 0, loading: !a, error: apps.error,
      button: a && a.unusedCount === 0 ? review('apps/all', 'View') : review('apps/unused'),
    },
    // The app caches this row counts are a Mac's (~/Library/Caches), and the
    // Applications tab it opens is a Mac's alone; elsewhere the caches are
    // System Junk's.
    ...(onMac(words)
      ? [{
          key: 'caches', tone: 'cache' as const, icon: <Database size={16} />, title: 'Clear app caches', body: cachesBody(a),
          bytes: a?.cacheBytes ?? 0, loading: !a, error: apps.error, button: review('apps/caches'),
        }]
      : []),
    {
      key: 'largeold', tone: 'files', icon: <FileClock size={16} />, title: 'Store large, old files in the cloud', body: largeOldBody(l),
      bytes: l?.bytes ?? 0, loading: !l, error: largeOld.error, button: review('mac', l && l.count > 0 ? 'Review…' : 'View'),
    },
  ]
  const rows = [...sized].sort((x, y) => y.bytes - x.bytes)
  if (synced > 0) {
    rows.push({
      key: 'synced', tone: 'cloud', icon: <Cloud size={16} />, title: 'Make synced Drive files cloud-only', body: syncedBody(synced, words),
      bytes: localBytes, loading: false, error: '',
      button: (
        <Button size="sm" loading={evicting} icon={<Sparkles size={14} aria-hidden />} onClick={onFreeSpace}>
          Free Up
        </Button>
      ),
    })
  }
  const on = devAuto?.enabled ?? false
  rows.push({
    key: 'auto', tone: 'accent', icon: <Wand2 size={16} />, title: 'Clean inactive projects automatically', body: autoCleanBody(on, devAuto?.days ?? 90),
    bytes: 0, loading: false, error: '', button: review('dev/auto', on ? 'Settings…' : 'Set Up…'),
  })
  return (
    <Card>
      <ul data-testid="recommendations" className="divide-y divide-line">
        {rows.map((r) => (
          <RecommendationRow key={r.key} row={r} />
        ))}
      </ul>
    </Card>
  )
}

// A row whose first load failed says why instead of loading for ever.
function RecommendationRow({ row }: { row: RowSpec }) {
  const failed = row.loading && row.error !== ''
  return (
    <li data-row={row.key} data-loading={row.loading && !failed ? 'true' : undefined} className="flex items-center gap-3 px-4 py-3">
      <IconTile tone={row.tone}>{row.icon}</IconTile>
      <div className="min-w-0 flex-1">
        <p className="text-[13px] font-medium text-fg">{row.title}</p>
        <p className={cx('text-[12px]', failed ? 'text-danger' : 'text-muted')}>{failed ? row.error : row.body}</p>
      </div>
      <span className="shrink-0 text-right text-[13px] font-medium text-fg sm:w-20">
        {row.loading && !failed ? <>
            <span aria-hidden className="skeleton inline-block h-3 w-14" />
            <span className="sr-only">Loading</span>
          </> : row.bytes > 0 ? formatBytes(row.bytes) : ''}
      </span>
      {row.button}
    </li>
  )
}

function StoragePanel({
  total,
  free,
  used,
  dev,
  apps,
  largeOld,
}: {
  total: number
  free: number
  used: number
  dev: DevFigures | null
  apps: AppFigures | null
  largeOld: { bytes: number; count: number } | null
}) {
  const devB = dev?.bytes ?? 0
  const unused = apps?.unusedBytes ?? 0
  const caches = apps?.cacheBytes ?? 0
  const old = largeOld?.bytes ?? 0
  const canFree = devB + unused + caches + old
  const other = Math.max(0, used - canFree)
  const parts: Array<Segment & { legend: string }> = [
    { key: 'other', label: 'Other data', legend: 'System & other data', bytes: other, colour: 'bg-cat-other' },
    { key: 'dev', label: 'Developer files', legend: 'Developer', bytes: devB, colour: 'bg-cat-dev' },
    { key: 'unused', label: 'Unused apps', legend: 'Unused apps', bytes: unused, colour: 'bg-cat-apps' },
    { key: 'caches', label: 'App caches', legend: 'App caches', bytes: caches, colour: 'bg-cat-cache' },
    { key: 'old', label: 'Large old files', legend: 'Large old files', bytes: old, colour: 'bg-cat-files' },
  ]
  const segments = parts.filter((p) => p.bytes > 0).map((p) => ({ ...p, label: `${p.label} ${formatBytes(p.bytes)}` }))
  const order = ['dev', 'unused', 'caches', 'old', 'other']
  const legend: LegendItem[] = order
    .map((k) => parts.find((p) => p.key === k)!)
    .filter((p) => p.bytes > 0)
    .map((p) => ({ label: p.legend, value: formatBytes(p.bytes), colour: p.colour }))
  legend.push({ label: 'Available', value: formatBytes(free), colour: 'bg-hover' })
  return (
    <Card className="flex flex-col gap-3 p-4">
      <div className="flex flex-wrap items-baseline justify-between gap-2">
        <h2 className="text-[14px] font-semibold text-fg">What’s using your space</h2>
        {canFree > 0 ? (
          <p className="text-[12.5px] text-fg-2">
            <b className="text-fg">{formatBytes(canFree)}</b> can be freed
          </p>
        ) : null}
      </div>
      <SegmentBar segments={segments} total={total} height={12} />
      <Legend items={legend} />
    </Card>
  )
}

function MilestonesPanel({ freedTotal }: { freedTotal: number }) {
  const p = milestoneProgress(freedTotal)
  const all = p.earned === MILESTONES.length
  const next = MILESTONES[Math.min(p.earned, MILESTONES.length - 1)]
  return (
    <Card className="flex flex-col gap-3 p-4">
      <div className="flex flex-wrap items-baseline justify-between gap-2">
        <p className="text-[13px] text-fg-2">Medals for every milestone of space you get back</p>
        <p data-testid="milestone-next" className="text-[12.5px] text-muted">
          {all ? 'Every milestone earned' : `${formatBytes(p.next - freedTotal)} to ${next.name}`}
        </p>
      </div>
      <ul className="no-scrollbar flex gap-4 overflow-x-auto pb-1">
        {MILESTONES.map((m, i) => {
          const earned = i < p.earned
          const isNext = i === p.earned
          return (
            <li key={m.name} className={cx('flex w-20 shrink-0 flex-col items-center gap-1 text-center', !earned && !isNext && 'opacity-40')}>
              <Medal index={i} earned={earned} size={52} progress={isNext ? p.percent : 0} />
              <span className="text-[11.5px] text-fg-2">{m.name}</span>
            </li>
          )
        })}
      </ul>
    </Card>
  )
}
