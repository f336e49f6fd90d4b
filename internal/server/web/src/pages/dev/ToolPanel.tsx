// What Docker or Xcode can give back, by category, and the clean of the
// chosen items with progress. A tool that is missing or not running is a
// real state here, shown with its own words.
import { useEffect, useMemo, useState, type ReactNode } from 'react'
import {
  AppWindow,
  Archive,
  Box,
  ChevronDown,
  Cloud,
  Container,
  Database,
  Files,
  Hammer,
  Info,
  LoaderCircle,
  RefreshCw,
  Smartphone,
  TriangleAlert,
} from 'lucide-react'
import { api, type DevToolCategory, type DevToolName } from '../../api/index.ts'
import { cx, formatBytes, timeAgo } from '../../lib/format.ts'
import { nameList, plural } from '../../lib/words.ts'
import { useScanSnapshot } from '../../shell/scan_snapshot.ts'
import { Button, Callout, Card, CardHeader, Checkbox, ConfirmDialog, EmptyState, IconButton, IconTile, Pill, SelectionBar, SkeletonRows, type TileTone } from '../../ui/index.ts'
import { NO_RUNNING_TOTAL, useCelebrate } from '../../widgets/celebration.ts'
import { useCleanProgress } from '../../widgets/CleanProgress.tsx'
import { categoryBox, initialToolSelection, toggleCategory } from './rules.ts'
import { errorText } from '../../lib/words'

const TEXTS: Record<DevToolName, { title: string; subtitle: string; missing: string; confirm: string; review: string }> = {
  docker: {
    title: 'Docker',
    subtitle: 'Images, stopped containers, build cache and volumes that no container uses.',
    missing: 'Docker isn’t installed on this computer.',
    confirm: 'Docker removes these for good. Images are pulled or built again when you next need them.',
    review: 'volumes, which can hold databases and other data',
  },
  xcode: {
    title: 'Xcode',
    subtitle: 'Simulators, simulator runtimes, test clones, preview data, device support and archives.',
    missing: 'Xcode isn’t installed on this computer.',
    confirm: 'These are deleted permanently. Xcode downloads runtimes again from Settings → Components when you need them.',
    review: 'archives, which hold the debug symbols for released builds',
  },
}

const CATEGORY_LOOK: Record<string, { icon: ReactNode; tone: TileTone }> = {
  images: { icon: <Cloud size={16} />, tone: 'cloud' },
  containers: { icon: <Container size={16} />, tone: 'apps' },
  build_cache: { icon: <Hammer size={16} />, tone: 'dev' },
  volumes: { icon: <Database size={16} />, tone: 'warn' },
  simulators: { icon: <Smartphone size={16} />, tone: 'files' },
  runtimes: { icon: <AppWindow size={16} />, tone: 'apps' },
  test_devices: { icon: <Smartphone size={16} />, tone: 'muted' },
  previews: { icon: <Files size={16} />, tone: 'cache' },
  sim_caches: { icon: <Database size={16} />, tone: 'cache' },
  device_support: { icon: <Hammer size={16} />, tone: 'dev' },
  archives: { icon: <Archive size={16} />, tone: 'warn' },
}
const lookOf = (id: string) => CATEGORY_LOOK[id] ?? { icon: <Box size={16} />, tone: 'muted' as TileTone }

const POLL_MS = 1200

export function ToolPanel({ tool, onToast, onChanged }: { tool: DevToolName; onToast: (m: string, error?: boolean) => void; onChanged: () => void }) {
  const t = TEXTS[tool]
  const [selected, setSelected] = useState<Set<string> | null>(null)
  const [expanded, setExpanded] = useState<Set<string>>(new Set())
  const [confirming, setConfirming] = useState(false)
  const [cleaning, setCleaning] = useState(false)
  const celebrate = useCelebrate()
  const progress = useCleanProgress()

  const { snap, load } = useScanSnapshot((refresh: boolean) => api.devTool(tool, refresh), { pollMs: POLL_MS, onToast })
  const scanning = snap?.scanning ?? false
  // The selection is dropped only once the daemon has taken the rescan:
  // dropped earlier, it would be preselected again from the old report.
  const rescan = async () => {
    await load(true)
    setSelected(null)
  }

  const report = snap?.result ?? null
  useEffect(() => {
    if (report && !scanning && selected === null) setSelected(initialToolSelection(report))
  }, [report, scanning, selected])

  const sel = useMemo(() => selected ?? new Set<string>(), [selected])
  const items = useMemo(() => (report?.categories ?? []).flatMap((c) => c.items.map((it) => ({ ...it, category: c }))), [report])
  const picked = items.filter((it) => sel.has(it.id))
  const pickedBytes = picked.reduce((s, it) => s + it.bytes, 0)
  const review = picked.some((it) => it.category.review)

  const toggleItem = (id: string, blocked: boolean) => {
    if (blocked) return
    const next = new Set(sel)
    if (next.has(id)) next.delete(id)
    else next.add(id)
    setSelected(next)
  }

  const clean = async () => {
    setConfirming(false)
    setCleaning(true)
    const ids = picked.map((it) => it.id)
    try {
      const r = await progress.run(tool, { title: `Cleaning up ${t.title}`, count: ids.length, bytes: pickedBytes }, api.devToolClean(tool, ids))
      if (r.freed_bytes > 0) celebrate(r.freed_bytes, `${t.title} cleaned up`, `${plural(r.removed, 'item')} removed.`, NO_RUNNING_TOTAL)
      const first = r.errors?.find((e) => e)
      if (first) onToast(first.split('\n')[0], true)
      setSelected(null)
      await load()
      onChanged()
    } catch (e) {
      onToast(errorText(e, 'Cleanup failed'), true)
    } finally {
      setCleaning(false)
    }
  }

  let subtitle: ReactNode = t.subtitle
  if (scanning)
    subtitle = (
      <span className="inline-flex items-center gap-1.5">
        <LoaderCircle size={13} className="animate-spin" aria-hidden /> Measuring…
      </span>
    )
  else if (report?.available)
    subtitle =
      `${formatBytes(report.total)} in ${plural(report.categories.length, 'kind')}` +
      (tool === 'docker' && report.engine ? ` · ${report.engine}` : '') +
      ` · checked ${timeAgo(report.scanned_at)}`

  let body: ReactNode
  if (!report) body = <SkeletonRows rows={4} />
  else if (!report.available) {
    const engine = report.engine || 'Docker'
    body =
      report.reason === 'not_running' ? (
        <EmptyState icon={<TriangleAlert size={28} />} title={`${engine} isn’t running`} body={tool === 'docker' ? `Start ${engine} to see what it can give back.` : undefined} />
      ) : (
        <EmptyState icon={<Info size={28} />} title={t.missing} body="Nothing to clean here." />
      )
  } else if (report.categories.length === 0)
    body = <EmptyState icon={<Box size={28} />} title="Nothing to clean" body={`${t.title} isn’t holding on to anything it doesn’t need.`} />
  else
    body = (
      <ul className="divide-y divide-line">
        {report.categories.map((c) => (
          <CategoryRow
            key={c.id}
            category={c}
            selected={sel}
            open={expanded.has(c.id)}
            onToggle={() => setSelected(toggleCategory(c, sel))}
            onItem={toggleItem}
            onExpand={() =>
              setExpanded((s) => {
                const next = new Set(s)
                if (next.has(c.id)) next.delete(c.id)
                else next.add(c.id)
                return next
              })
            }
          />
        ))}
      </ul>
    )

  return (
    <div className="flex flex-col gap-3">
      {progress.view}
      <Card>
        <CardHeader
          icon={tool === 'docker' ? <Container size={16} /> : <Hammer size={16} />}
          tone="dev"
          title={t.title}
          subtitle={subtitle}
          actions={
            <Button size="sm" loading={scanning} icon={<RefreshCw size={13} aria-hidden />} onClick={() => void rescan()}>
              Rescan
            </Button>
          }
        />
        {body}
      </Card>
      {report?.available && report.note ? (
        <Callout icon={<Info size={16} />} title="Good to know">
          {report.note}
        </Callout>
      ) : null}
      <SelectionBar count={picked.length} noun="item" bytesText={formatBytes(pickedBytes)} onClear={() => setSelected(new Set())}>
        <Button variant="primary" size="sm" loading={cleaning} onClick={() => setConfirming(true)}>
          Clean Up…
        </Button>
      </SelectionBar>
      <ConfirmDialog
        open={confirming}
        danger
        title={`Remove ${plural(picked.length, 'item')} (${formatBytes(pickedBytes)})?`}
        body={
          <>
            <p>{t.confirm}</p>
            {review ? <p className="mt-2 text-warn">Your selection includes {t.review}.</p> : null}
            <p className="mt-2 break-words text-muted">{nameList(picked.map((it) => it.name))}</p>
          </>
        }
        confirmLabel="Clean Up"
        onConfirm={() => void clean()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  )
}

function CategoryRow({
  category: c,
  selected,
  open,
  onToggle,
  onItem,
  onExpand,
}: {
  category: DevToolCategory
  selected: ReadonlySet<string>
  open: boolean
  onToggle: () => void
  onItem: (id: string, blocked: boolean) => void
  onExpand: () => void
}) {
  const box = categoryBox(c, selected)
  const look = lookOf(c.id)
  const chosen = c.items.filter((it) => selected.has(it.id))
  const single = c.items.length === 1 && c.items[0].name === c.title
  const countLine = single ? plural(c.count, 'item') : chosen.length > 0 ? `${chosen.length} of ${c.items.length} selected` : plural(c.items.length, 'item')
  const shownBytes = chosen.length > 0 ? chosen.reduce((s, it) => s + it.bytes, 0) : c.bytes
  return (
    <li className="px-4 py-3">
      <div className="flex items-start gap-3">
        <span className="mt-2">
          <Checkbox checked={box.checked} indeterminate={box.mixed} onChange={onToggle} label={`Clean ${c.title}`} />
        </span>
        <IconTile tone={look.tone}>{look.icon}</IconTile>
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <span className="text-[13px] font-medium text-fg">{c.title}</span>
            {c.review ? <Pill tone="accent">Review</Pill> : null}
          </div>
          <p className="text-[12px] text-muted">{c.description}</p>
          {c.note ? <p className="text-[12px] text-warn">{c.note}</p> : null}
        </div>
        <div className="text-right">
          <div className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(shownBytes)}</div>
          <div className="text-[11.5px] text-muted">{countLine}</div>
        </div>
        <IconButton label={`${open ? 'Hide' : 'Show'} ${c.title}`} aria-expanded={open} disabled={single} onClick={onExpand}>
          <ChevronDown size={15} aria-hidden className={cx('transition-transform', open && 'rotate-180')} />
        </IconButton>
      </div>
      {open && !single ? (
        <ul className="mt-2 ml-7 flex flex-col gap-1.5 border-l border-line pl-4">
          {c.items.map((it) => (
            <li key={it.id} className="flex items-center gap-2.5 text-[12.5px]" title={it.blocked || undefined}>
              {it.blocked ? (
                <span role="checkbox" aria-checked={false} aria-disabled aria-label={`Remove ${it.name}`} title={it.blocked} className="inline-flex size-4 shrink-0 rounded-[5px] border border-line bg-hover" />
              ) : (
                <Checkbox checked={selected.has(it.id)} onChange={() => onItem(it.id, false)} label={`Remove ${it.name}`} />
              )}
              <span className={cx('min-w-0 flex-1 truncate', it.blocked ? 'text-fg-2' : 'text-fg')}>
                {it.name}
                <span className="text-muted">{it.blocked ? ` · ${it.blocked}` : it.detail ? ` · ${it.detail}` : ''}</span>
              </span>
              {it.modified ? <span className="text-[11.5px] text-muted">used {timeAgo(it.modified)}</span> : null}
              <span className="text-muted tabular-nums">{formatBytes(it.bytes)}</span>
            </li>
          ))}
        </ul>
      ) : null}
    </li>
  )
}
