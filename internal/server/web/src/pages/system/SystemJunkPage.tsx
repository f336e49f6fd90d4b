// Logs, caches, temporary files and leftovers the daemon measured: choose
// categories and items to keep, clean behind a confirmation with progress,
// ask for Mail access, and the weekly automatic clean.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import {
  Bug,
  ChevronDown,
  Clock,
  Database,
  FileText,
  History,
  KeyRound,
  LoaderCircle,
  Lock,
  Mail,
  Package,
  RefreshCw,
  ScrollText,
  Server,
  Smartphone,
  Sparkles,
  Trash2,
} from 'lucide-react'
import { api, type JunkCategory, type Status, type SystemAutoSettings } from '../../api/index.ts'
import { cx, formatBytes, timeAgo } from '../../lib/format.ts'
import { nameList, plural } from '../../lib/words.ts'
import { useSubTab } from '../../shell/navigation.ts'
import { useScanSnapshot } from '../../shell/scan_snapshot.ts'
import { HeaderTabs, TabPanel } from '../../shell/SubTabBar.tsx'
import { Button, Card, Checkbox, ConfirmDialog, EmptyState, IconButton, IconTile, Pill, SelectionBar, SkeletonRows, Switch, type TileTone } from '../../ui/index.ts'
import { beforeFromStatus, useCelebrate } from '../../widgets/celebration.ts'
import { useCleanProgress } from '../../widgets/CleanProgress.tsx'
import { HeroCard, HeroSegments, type HeroSegment } from '../../widgets/HeroCard.tsx'
import { excludeList, itemTicked, pageTotal, preselect, selectionSize, shownBytes, SHOWN_ITEMS, toggleItem, type Choice } from './rules.ts'
import { errorText } from '../../lib/words'
import { capital, onMac, useWords, yours } from '../../lib/platform_words.ts'

export interface SystemJunkPageProps {
  status?: Status | null
  refreshTick: number
  onToast: (message: string, error?: boolean) => void
  onChanged: () => void
}

const LOOK: Record<string, { icon: ReactNode; tone: TileTone }> = {
  user_logs: { icon: <FileText size={16} />, tone: 'files' },
  crash_reports: { icon: <Bug size={16} />, tone: 'warn' },
  temp: { icon: <Clock size={16} />, tone: 'muted' },
  caches: { icon: <Database size={16} />, tone: 'cache' },
  trash: { icon: <Trash2 size={16} />, tone: 'muted' },
  installers: { icon: <Package size={16} />, tone: 'apps' },
  mail: { icon: <Mail size={16} />, tone: 'files' },
  ios_updates: { icon: <Smartphone size={16} />, tone: 'cloud' },
  ios_backups: { icon: <Smartphone size={16} />, tone: 'accent' },
  system_caches: { icon: <Server size={16} />, tone: 'dev' },
  system_logs: { icon: <ScrollText size={16} />, tone: 'dev' },
  tm_snapshots: { icon: <History size={16} />, tone: 'dev' },
}
const lookOf = (id: string) => LOOK[id] ?? { icon: <Sparkles size={16} />, tone: 'muted' as TileTone }

const TABS = ['junk', 'auto'] as const
type Tab = (typeof TABS)[number]
const POLL_MS = 1500

function futureText(t: number, now: number): string {
  const d = t - now
  if (d <= 60) return 'in a moment'
  if (d < 3600) return `in ${Math.round(d / 60)} min`
  if (d < 86400) return `in ${Math.round(d / 3600)} h`
  return `in ${Math.round(d / 86400)} days`
}

export function SystemJunkPage({ status, refreshTick, onToast, onChanged }: SystemJunkPageProps) {
  const words = useWords()
  const [tab, setTab] = useSubTab(TABS, 'junk')
  const [selected, setSelected] = useState<Set<string> | null>(null)
  const [kept, setKept] = useState<Set<string>>(new Set())
  const [expanded, setExpanded] = useState<Set<string>>(new Set())
  const [confirming, setConfirming] = useState(false)
  const [cleaning, setCleaning] = useState(false)
  const [asking, setAsking] = useState<string | null>(null)
  const [weekly, setWeekly] = useState<SystemAutoSettings | null>(null)
  const celebrate = useCelebrate()
  const progress = useCleanProgress()
  const alive = useRef(true)
  useEffect(
    () => () => {
      alive.current = false
    },
    [],
  )

  const { snap, load } = useScanSnapshot(api.systemScan, { pollMs: POLL_MS, onToast, reloadKey: refreshTick })
  useEffect(() => {
    api.systemAuto().then(
      (w) => alive.current && setWeekly(w),
      () => {},
    )
  }, [refreshTick])
  const scanning = snap?.scanning ?? false

  const result = snap?.result ?? null
  const categories = useMemo(() => result?.categories ?? [], [result])
  useEffect(() => {
    if (selected === null && result) setSelected(preselect(categories))
  }, [selected, result, categories])

  const sel = useMemo(() => selected ?? new Set<string>(), [selected])
  const choice: Choice = { selected: sel, kept }
  const size = selectionSize(categories, sel, kept)
  const total = pageTotal(categories)
  const picked = categories.filter((c) => sel.has(c.id))
  const sizeText = size.bytes > 0 ? `${formatBytes(size.bytes)}${size.unmeasured ? '+' : ''}` : ''

  const toggleCategory = (id: string) => {
    const next = new Set(sel)
    if (next.has(id)) next.delete(id)
    else next.add(id)
    setSelected(next)
  }
  const onItem = (c: JunkCategory, path: string) => {
    const next = toggleItem(c, path, choice)
    setSelected(next.selected)
    setKept(next.kept)
  }

  const clean = async () => {
    setConfirming(false)
    setCleaning(true)
    const before = beforeFromStatus(status ?? null)
    try {
      const r = await progress.run('system', { title: 'Removing system junk', count: 0, bytes: 0 }, api.systemClean([...sel], excludeList(categories, choice)))
      const first = r.errors?.find((e) => e)?.split('\n')[0]
      if (r.freed_bytes > 0)
        celebrate(r.freed_bytes, 'System junk cleaned', `${plural(r.removed, 'item')} gone. Logs, caches and leftovers ${yours(words)} didn’t need.`, before)
      else if (!first) onToast('Cleaned up')
      if ((r.pending_bytes ?? 0) > 0 && r.message) onToast(r.message)
      if (first) onToast(first, true)
      setKept(new Set())
      setSelected(null)
      await load()
      onChanged()
    } catch (e) {
      onToast(errorText(e, 'Cleanup failed'), true)
    } finally {
      setCleaning(false)
    }
  }

  const askPermission = async (id: string) => {
    setAsking(id)
    try {
      const r = await api.systemPermission(id, { allow: true })
      if (r.granted) onToast('Access allowed. Looking for attachments…')
      else onToast('macOS didn’t allow access. Turn on Halvora under Full Disk Access, then try again.', true)
      setSelected(null)
      await load(true)
    } catch (e) {
      onToast(errorText(e, 'Couldn’t ask for access'), true)
    } finally {
      setAsking(null)
    }
  }
  const openSettings = (id: string) =>
    void api.systemPermission(id, { open_settings: true }).catch((e: unknown) => onToast(errorText(e, 'Couldn’t ask for access'), true))

  const switchWeekly = async (on: boolean) => {
    const was = weekly
    if (weekly) setWeekly({ ...weekly, enabled: on })
    try {
      setWeekly(await api.systemAuto(on))
    } catch (e) {
      // The switch goes back: the daemon did not take the change.
      setWeekly(was)
      onToast(errorText(e, 'Couldn’t save'), true)
    }
  }

  const ranked = categories.filter((c) => c.bytes > 0).sort((a, b) => b.bytes - a.bytes)
  const segments: HeroSegment[] = ranked.slice(0, 2).map((c, i) => ({ key: c.id, label: c.title, bytes: c.bytes, value: formatBytes(c.bytes), strength: (i + 1) as 1 | 2 }))
  const rest = ranked.slice(2).reduce((s, c) => s + c.bytes, 0)
  if (rest > 0) segments.push({ key: 'rest', label: 'Everything else', bytes: rest, value: formatBytes(rest), strength: 3 })

  const admin = picked.some((c) => c.kind === 'admin')
  const review = picked.some((c) => c.kind === 'review')
  const now = Date.now() / 1000

  return (
    <div className="flex flex-col gap-4">
      {progress.view}
      <HeroCard
        tone="system"
        eyebrow="System junk found"
        bytes={total}
        value={result ? undefined : <span className="skeleton inline-block h-10 w-40 align-middle opacity-60" aria-hidden />}
        caption={
          scanning ? (
            <span className="inline-flex items-center gap-1.5">
              <LoaderCircle size={13} className="animate-spin" aria-hidden /> Looking through logs, caches and leftovers…
            </span>
          ) : result ? (
            `${categories.length} kinds of junk · last checked ${timeAgo(result.scanned_at)}`
          ) : undefined
        }
        actions={
          <Button variant="hero" loading={scanning} icon={<RefreshCw size={14} aria-hidden />} onClick={() => void load(true)}>
            Rescan
          </Button>
        }
      >
        {segments.length > 0 ? <HeroSegments segments={segments} /> : null}
      </HeroCard>
      <HeaderTabs
        label="System cleanup sections"
        value={tab}
        onChange={(id) => setTab(id as Tab)}
        tabs={[
          { id: 'junk', label: 'Junk', count: result ? formatBytes(total) : undefined, highlight: total > 0 },
          { id: 'auto', label: 'Automatic', count: weekly ? (weekly.enabled ? 'On' : 'Off') : undefined },
        ]}
      />
      <TabPanel id={tab}>
        {tab === 'junk' ? (
          <Card>
            {!result ? (
              <SkeletonRows rows={6} />
            ) : categories.length === 0 ? (
              <EmptyState icon={<Sparkles size={28} />} title="Nothing to clean" body={`${capital(yours(words))} is free of logs, temporary files and leftovers worth removing.`} />
            ) : (
              <ul className="divide-y divide-line">
                {categories.map((c) => (
                  <CategoryRow
                    key={c.id}
                    category={c}
                    choice={choice}
                    open={expanded.has(c.id)}
                    asking={asking === c.id}
                    onToggle={() => toggleCategory(c.id)}
                    onItem={(p) => onItem(c, p)}
                    onExpand={() =>
                      setExpanded((s) => {
                        const next = new Set(s)
                        if (next.has(c.id)) next.delete(c.id)
                        else next.add(c.id)
                        return next
                      })
                    }
                    onAllow={() => void askPermission(c.id)}
                    onOpenSettings={() => openSettings(c.id)}
                  />
                ))}
              </ul>
            )}
          </Card>
        ) : (
          <Card className="p-5">
            <div className="flex items-start gap-3">
              <div className="min-w-0 flex-1">
                <h2 className="text-[14px] font-semibold text-fg">Clean up automatically every week</h2>
                <p className="text-[12.5px] text-muted">
                  {onMac(words)
                    ? 'Removes old logs, crash reports, temporary files and downloaded iPhone & iPad updates. Nothing that’s yours, nothing that needs a password, and never the Trash.'
                    : 'Removes old logs, crash reports and temporary files. Nothing that’s yours, nothing outside your home folder, and never the Trash.'}
                </p>
              </div>
              <Switch checked={weekly?.enabled ?? false} disabled={!weekly} onChange={(on) => void switchWeekly(on)} label="Clean up automatically every week" />
            </div>
            {weekly ? (
              <div className="mt-4 grid grid-cols-1 gap-3 sm:grid-cols-3">
                <Tile label="Last run" value={weekly.last_run > 0 ? timeAgo(weekly.last_run) : 'Not yet'} />
                <Tile label="Freed last time" value={weekly.last_run > 0 ? formatBytes(weekly.last_freed) : '—'} />
                <Tile label="Next run" value={weekly.enabled ? futureText(weekly.next_run, now) : 'Off'} />
              </div>
            ) : null}
          </Card>
        )}
      </TabPanel>
      {tab === 'junk' ? (
        <SelectionBar count={picked.length} noun="kind" bytesText={sizeText || undefined} onClear={() => setSelected(new Set())}>
          <Button variant="primary" size="sm" loading={cleaning} onClick={() => setConfirming(true)}>
            Clean Up…
          </Button>
        </SelectionBar>
      ) : null}
      <ConfirmDialog
        open={confirming}
        danger
        title={`Clean ${sizeText || 'selected junk'}?`}
        body={
          <>
            <p className="break-words">
              {nameList(
                picked.map((c) => c.title),
                picked.length,
              )}{' '}
              will be deleted permanently. Apps recreate the caches and logs they need.
            </p>
            {admin ? (
              <p className="mt-2">
                {onMac(words)
                  ? 'System items are outside your home folder, so macOS will ask for your administrator password once.'
                  : 'System items are outside your home folder; they are offered only because Halvora runs as root, and removed with its rights.'}
              </p>
            ) : null}
            {review ? (
              <p className="mt-2 text-warn">
                {onMac(words) ? 'Installers and device backups are your own files' : 'Installers are your own files'}: open the category to keep any you still need.
              </p>
            ) : null}
          </>
        }
        confirmLabel="Clean Up"
        onConfirm={() => void clean()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  )
}

function Tile({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-xl bg-hover p-3">
      <div className="text-[11.5px] text-muted">{label}</div>
      <div className="text-[15px] font-semibold text-fg">{value}</div>
    </div>
  )
}

function CategoryRow({
  category: c,
  choice,
  open,
  asking,
  onToggle,
  onItem,
  onExpand,
  onAllow,
  onOpenSettings,
}: {
  category: JunkCategory
  choice: Choice
  open: boolean
  asking: boolean
  onToggle: () => void
  onItem: (path: string) => void
  onExpand: () => void
  onAllow: () => void
  onOpenSettings: () => void
}) {
  const look = lookOf(c.id)
  const selected = choice.selected.has(c.id)
  const keptHere = c.items.filter((it) => choice.kept.has(it.path)).length
  const unknown = c.bytes < 0
  return (
    <li className="px-4 py-3" data-testid="junk-category">
      <div className="flex items-center gap-3">
        {c.permission ? (
          <span role="img" aria-label="Needs your permission" title="Needs your permission" className="inline-flex size-4 items-center justify-center text-muted">
            <Lock size={13} aria-hidden />
          </span>
        ) : (
          <Checkbox checked={selected} indeterminate={selected && keptHere > 0} onChange={onToggle} label={`Clean ${c.title}`} />
        )}
        <IconTile tone={look.tone}>{look.icon}</IconTile>
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            {c.items.length > 0 ? (
              <button type="button" onClick={onExpand} className="text-left text-[13px] font-medium text-fg hover:underline">
                {c.title}
              </button>
            ) : (
              <span className="text-[13px] font-medium text-fg">{c.title}</span>
            )}
            {c.kind === 'admin' ? (
              <Pill tone="warn">
                <KeyRound size={11} aria-hidden /> Needs password
              </Pill>
            ) : c.kind === 'review' ? (
              <Pill tone="accent">Review</Pill>
            ) : null}
            {c.auto ? <Pill tone="ok">Weekly</Pill> : null}
          </div>
          <p className="text-[12px] text-muted">{c.note || c.description}</p>
        </div>
        {c.permission === 'ask' ? (
          <Button size="sm" loading={asking} onClick={onAllow}>
            Allow Access…
          </Button>
        ) : c.permission === 'denied' ? (
          <>
            <Button size="sm" onClick={onOpenSettings}>
              Open Settings
            </Button>
            <Button size="sm" variant="primary" loading={asking} onClick={onAllow}>
              Try Again
            </Button>
          </>
        ) : null}
        {!c.permission ? (
          <div className="text-right">
            <div className="text-[13px] font-semibold text-fg tabular-nums">{unknown ? '—' : formatBytes(shownBytes(c, choice.kept))}</div>
            <div className="text-[11.5px] text-muted">
              {plural(c.count, 'item')}
              {keptHere > 0 ? ` · ${keptHere} kept` : ''}
            </div>
          </div>
        ) : null}
        {c.items.length > 0 ? (
          <IconButton label={`${open ? 'Hide' : 'Show'} ${c.title}`} aria-expanded={open} onClick={onExpand}>
            <ChevronDown size={15} aria-hidden className={cx('transition-transform', open && 'rotate-180')} />
          </IconButton>
        ) : null}
      </div>
      {open ? (
        <ul className="mt-2 ml-7 flex flex-col gap-1.5 border-l border-line pl-4">
          {c.items.slice(0, SHOWN_ITEMS).map((it) => (
            <li key={it.path} className="flex items-center gap-2.5 text-[12.5px]">
              <Checkbox checked={itemTicked(c, it.path, choice)} onChange={() => onItem(it.path)} label={`Clean ${it.name}`} />
              <span className="min-w-0 flex-1 truncate text-fg" title={it.path}>
                {it.detail ? `${it.detail} · ${it.name}` : it.name}
              </span>
              {it.modified ? <span className="text-[11.5px] text-muted">{timeAgo(it.modified)}</span> : null}
              <span className="text-muted tabular-nums">{unknown ? '' : formatBytes(it.bytes)}</span>
            </li>
          ))}
          {c.count > SHOWN_ITEMS ? <li className="text-[12px] text-muted">and {c.count - SHOWN_ITEMS} more (cleaned with the rest)</li> : null}
        </ul>
      ) : null}
    </li>
  )
}
