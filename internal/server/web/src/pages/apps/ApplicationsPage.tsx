// Installed apps the user no longer opens, app caches, what deleted apps
// left in the Library, and apps archived to the cloud.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import {
  AppWindow,
  Archive,
  ChevronDown,
  Clock,
  CloudUpload,
  Database,
  Ghost,
  LoaderCircle,
  RefreshCw,
  Search,
  ShoppingBag,
  Trash2,
} from 'lucide-react'
import { api, type AppRecord, type AppScanSnapshot, type DevJob, type DriveNode, type RemovalResult, type Status } from '../../api/index.ts'
import { cx, formatBytes, homeTilde, timeAgo } from '../../lib/format.ts'
import { nameList } from '../../lib/words.ts'
import { HeaderTabs, TabPanel } from '../../shell/SubTabBar.tsx'
import { useSubTab } from '../../shell/navigation.ts'
import {
  Button,
  Callout,
  Card,
  CardHeader,
  Checkbox,
  ConfirmDialog,
  EmptyState,
  IconButton,
  IconTile,
  Pill,
  SelectionBar,
  SkeletonRows,
  Switch,
} from '../../ui/index.ts'
import { beforeFromStatus, useCelebrate } from '../../widgets/celebration.ts'
import { useCleanProgress } from '../../widgets/CleanProgress.tsx'
import { DevJobCard } from '../../widgets/DevJobCard.tsx'
import { HeroCard, HeroChooser, HeroSegments } from '../../widgets/HeroCard.tsx'
import {
  adminHint,
  adminNote,
  MAC_ONLY_TABS,
  appBytes,
  appNameOfArchive,
  DAY_CHOICES,
  dayChoiceLabel,
  DAYS_KEY,
  fadeDelay,
  GRADIENTS,
  hasUsage,
  isBlocked,
  isUnused,
  leftoverKind,
  letterTile,
  plural,
  readDays,
  selectedAppBytes,
  uninstallBody,
  usageLine,
} from './rules.ts'
import { errorText } from '../../lib/words'
import { capital, onMac, showIn, useWords, yours } from '../../lib/platform_words.ts'

export interface ApplicationsPageProps {
  status: Status | null
  devJob: DevJob | null
  refreshTick: number
  onToast: (message: string, error?: boolean) => void
  onChanged: () => void
}

const TABS = ['unused', 'all', 'caches', 'leftovers', 'archived'] as const
type Tab = (typeof TABS)[number]
type Dialog = 'apps' | 'caches' | 'leftovers' | null

const POLL_MS = 1500
const firstLine = (errors: string[] | null | undefined) => errors?.find((e) => e)?.split('\n')[0] ?? ''

function readStoredDays(): number {
  try {
    return readDays(localStorage.getItem(DAYS_KEY))
  } catch {
    return 90
  }
}

export function ApplicationsPage({ status, devJob, refreshTick, onToast, onChanged }: ApplicationsPageProps) {
  const words = useWords()
  const [chosenTab, setTab] = useSubTab(TABS, 'unused')
  const mac = onMac(words)
  const tab: Tab = !mac && MAC_ONLY_TABS.includes(chosenTab) ? 'unused' : chosenTab
  const [snap, setSnap] = useState<AppScanSnapshot | null>(null)
  const [archives, setArchives] = useState<DriveNode[]>([])
  const [days, setDaysState] = useState(readStoredDays)
  const [selApps, setSelApps] = useState<Set<string>>(new Set())
  const [selCaches, setSelCaches] = useState<Set<string>>(new Set())
  const [selLeft, setSelLeft] = useState<Set<string>>(new Set())
  const [expanded, setExpanded] = useState<Set<string>>(new Set())
  const [fading, setFading] = useState<string[]>([])
  const [dialog, setDialog] = useState<Dialog>(null)
  const [withData, setWithData] = useState(true)
  const [archiveApp, setArchiveApp] = useState<AppRecord | null>(null)
  const [busy, setBusy] = useState(false)
  const celebrate = useCelebrate()
  const progress = useCleanProgress()
  const snapRef = useRef(snap)
  snapRef.current = snap

  const setDays = (d: number) => {
    setDaysState(d)
    try {
      localStorage.setItem(DAYS_KEY, String(d))
    } catch {
      // Private windows may refuse storage; the choice still holds on this page.
    }
  }

  const load = useCallback(async (refresh = false) => {
    try {
      const s = await api.appScan(refresh)
      setSnap(s)
      const nodes = await api.devArchives()
      setArchives((Array.isArray(nodes) ? nodes : []).filter((n) => (n.origin_path ?? '').endsWith('.app')))
    } catch (e) {
      setSnap({ scanning: false, busy: false, result: snapRef.current?.result ?? null, error: errorText(e, 'Scan failed') })
    }
  }, [])

  useEffect(() => {
    void load()
  }, [load, refreshTick])
  const scanning = snap?.scanning ?? false
  useEffect(() => {
    if (!scanning) return
    const t = setInterval(() => void load(), POLL_MS)
    return () => clearInterval(t)
  }, [scanning, load])

  const chooseTab = (t: Tab) => {
    setTab(t)
    setSelApps(new Set())
    setSelCaches(new Set())
    setSelLeft(new Set())
  }

  const result = snap?.result ?? null
  const apps = useMemo(() => result?.apps ?? [], [result])
  const caches = useMemo(() => result?.caches ?? [], [result])
  const leftovers = useMemo(() => result?.leftovers ?? [], [result])
  const now = Date.now() / 1000
  const unused = apps.filter((a) => isUnused(a, days, now))
  const noRecord = apps.filter((a) => !hasUsage(a)).length
  const unusedBytes = unused.reduce((s, a) => s + appBytes(a), 0)
  const allBytes = apps.reduce((s, a) => s + appBytes(a), 0)
  const cacheBytes = caches.reduce((s, c) => s + c.bytes, 0)
  const leftoverBytes = result?.leftover_bytes ?? 0
  const cloudReady = status?.active_provider === 'gdrive' && !!status?.gdrive_connected && !status?.quota_error
  const jobRunning = devJob?.active ?? false

  const pickedApps = apps.filter((a) => selApps.has(a.path))
  const pickedCaches = caches.filter((c) => selCaches.has(c.path))
  const pickedLeft = leftovers.filter((l) => selLeft.has(l.id))

  const toggle = <T,>(set: Set<T>, key: T): Set<T> => {
    const next = new Set(set)
    if (next.has(key)) next.delete(key)
    else next.add(key)
    return next
  }

  const runCleanup = async (
    kind: 'apps' | 'caches' | 'leftovers',
    keys: string[],
    plan: { title: string; count: number; bytes: number },
    request: () => Promise<RemovalResult>,
  ) => {
    setDialog(null)
    setBusy(true)
    setFading(keys)
    const before = beforeFromStatus(status)
    try {
      const r = await progress.run('apps', plan, request())
      const n = r.removed
      if (r.freed_bytes > 0) {
        if (kind === 'apps') celebrate(r.freed_bytes, `${plural(n, 'app')} uninstalled`, `freed from apps you weren’t using. ${capital(yours(words))} feels lighter already.`, before)
        else if (kind === 'caches') celebrate(r.freed_bytes, `${plural(n, 'cache')} cleared`, 'freed from caches. Apps rebuild what they need, when they need it.', before)
        else celebrate(r.freed_bytes, 'Leftovers removed', `Traces of ${plural(n, 'deleted app')} are gone from your Library.`, before)
      }
      const first = firstLine(r.errors)
      if ((r.pending_bytes ?? 0) > 0 && r.message) onToast(r.message)
      if (first) onToast(first, true)
      else if (kind === 'leftovers' && r.freed_bytes <= 0) onToast('Leftovers removed')
      if (kind === 'apps') setSelApps(new Set())
      else if (kind === 'caches') setSelCaches(new Set())
      else setSelLeft(new Set())
      onChanged()
      await load()
    } catch (e) {
      onToast(errorText(e, 'Cleanup failed'), true)
    } finally {
      setFading([])
      setBusy(false)
    }
  }

  const uninstall = () => {
    const paths = pickedApps.map((a) => a.path)
    void runCleanup('apps', paths, { title: 'Uninstalling apps', count: paths.length, bytes: selectedAppBytes(pickedApps, withData) }, () => api.appRemove(paths, withData))
  }
  const clearCaches = () => {
    const paths = pickedCaches.map((c) => c.path)
    void runCleanup('caches', paths, { title: 'Clearing app caches', count: paths.length, bytes: pickedCaches.reduce((s, c) => s + c.bytes, 0) }, () => api.appCacheClean(paths))
  }
  const removeLeftovers = () => {
    const ids = pickedLeft.map((l) => l.id)
    void runCleanup('leftovers', ids, { title: 'Removing leftovers', count: ids.length, bytes: pickedLeft.reduce((s, l) => s + l.bytes, 0) }, () => api.leftoversRemove(ids))
  }
  const archive = async () => {
    const a = archiveApp
    setArchiveApp(null)
    if (!a) return
    try {
      await api.appArchive(a.path)
      onToast(`Archiving ${a.name} to the cloud in the background`)
    } catch (e) {
      onToast(errorText(e, 'Archive failed'), true)
    }
  }
  const restore = async (n: DriveNode) => {
    try {
      await api.devRestore(n.inode)
      onToast(`Restoring ${(n.origin_path ?? '').split('/').filter(Boolean).pop() ?? n.name} in the background`)
    } catch (e) {
      onToast(errorText(e, 'Restore failed'), true)
    }
  }
  const reveal = (path: string) => void api.reveal(path, false).catch((e: unknown) => onToast(errorText(e, `Couldn’t show it in the ${words.file_manager}`), true))

  let caption: ReactNode
  if (scanning)
    caption = (
      <span className="inline-flex items-center gap-1.5">
        <LoaderCircle size={13} className="animate-spin" aria-hidden /> Checking your applications…
      </span>
    )
  else if (result)
    caption =
      `${unused.length} of ${apps.length} apps unused for ${days}+ days · ${formatBytes(cacheBytes)} in app caches` +
      (leftovers.length > 0 ? ` · ${formatBytes(leftoverBytes)} left by deleted apps` : '') +
      (noRecord > 0 ? ` · ${noRecord} with no usage record` : '')

  const tabs = [
    { id: 'unused', label: 'Unused', icon: <Clock size={13} aria-hidden />, count: result ? unused.length : undefined, highlight: unused.length > 0 },
    { id: 'all', label: 'All apps', icon: <AppWindow size={13} aria-hidden />, count: result ? apps.length : undefined },
    { id: 'caches', label: 'Caches', icon: <Database size={13} aria-hidden />, count: result ? formatBytes(cacheBytes) : undefined, highlight: cacheBytes > 0 },
    {
      id: 'leftovers',
      label: 'Leftovers',
      icon: <Ghost size={13} aria-hidden />,
      count: result ? (leftovers.length > 0 ? formatBytes(leftoverBytes) : 0) : undefined,
      highlight: leftovers.length > 0,
    },
    { id: 'archived', label: 'Archived', icon: <Archive size={13} aria-hidden />, count: archives.length > 0 ? archives.length : undefined },
  ].filter((t) => mac || !MAC_ONLY_TABS.includes(t.id))

  const visible = tab === 'unused' ? unused : apps
  const scale = Math.max(1, ...visible.map(appBytes))

  return (
    <div className="flex flex-col gap-4">
      {progress.view}
      <DevJobCard job={devJob} />
      <HeroCard
        tone="apps"
        eyebrow="Can be freed"
        bytes={unusedBytes + cacheBytes + leftoverBytes}
        value={result ? undefined : <span className="skeleton inline-block h-10 w-40 align-middle opacity-60" aria-hidden />}
        caption={caption}
        actions={
          <>
            <HeroChooser
              label="Unused after"
              value={String(days)}
              onChange={(v) => setDays(Number(v))}
              options={DAY_CHOICES.map((d) => ({ value: String(d), label: dayChoiceLabel(d) }))}
            />
            <Button variant="hero" loading={scanning} icon={<RefreshCw size={14} aria-hidden />} onClick={() => void load(true)}>
              Rescan
            </Button>
          </>
        }
      >
        <HeroSegments
          total={Math.max(allBytes + cacheBytes, 1)}
          segments={[
            { key: 'unused', label: 'Unused apps', bytes: unusedBytes, value: formatBytes(unusedBytes), strength: 1 },
            { key: 'caches', label: 'App caches', bytes: cacheBytes, value: formatBytes(cacheBytes), strength: 2 },
            { key: 'used', label: 'Apps in use', bytes: Math.max(0, allBytes - unusedBytes), value: formatBytes(Math.max(0, allBytes - unusedBytes)), strength: 3 },
          ]}
        />
        {snap?.error ? <p className="mt-2 text-[12.5px]">{snap.error}</p> : null}
      </HeroCard>
      <HeaderTabs tabs={tabs} value={tab} onChange={(id) => chooseTab(id as Tab)} label="Application sections" />
      <TabPanel id={tab}>
        {tab === 'unused' || tab === 'all' ? (
          <AppsPanel
            tab={tab}
            days={days}
            result={result !== null}
            apps={visible}
            unused={unused}
            scale={scale}
            selected={selApps}
            fading={fading}
            busy={busy}
            cloudReady={cloudReady}
            jobRunning={jobRunning}
            now={now}
            onSelect={setSelApps}
            onArchive={setArchiveApp}
            onUninstall={(a) => {
              setSelApps(new Set([a.path]))
              setDialog('apps')
            }}
          />
        ) : tab === 'caches' ? (
          <Card>
            <CardHeader
              title="App caches"
              subtitle="Temporary files apps keep in ~/Library/Caches. Safe to clear; apps rebuild what they need. Developer caches such as ccache and npm are on the Developer page."
            />
            {!result ? (
              <SkeletonRows rows={4} />
            ) : caches.length === 0 ? (
              <EmptyState icon={<Database size={28} />} title="No large caches" body="Nothing over 20 MB in ~/Library/Caches." />
            ) : (
              <>
                <ListHead
                  label="Select all caches"
                  total={caches.length}
                  picked={pickedCaches.length}
                  onAll={(on) => setSelCaches(on ? new Set(caches.map((c) => c.path)) : new Set())}
                  text={`${caches.length} caches · ${formatBytes(cacheBytes)}`}
                />
                <ul className="divide-y divide-line">
                  {caches.map((c, i) => (
                    <li
                      key={c.path}
                      onClick={() => !busy && setSelCaches(toggle(selCaches, c.path))}
                      className={cx('flex cursor-pointer items-center gap-3 px-4 py-2.5', selCaches.has(c.path) && 'shadow-[inset_3px_0_0_var(--accent)]', fading.includes(c.path) && 'anim-dissolve')}
                      style={fading.includes(c.path) ? { animationDelay: `${fadeDelay(i)}ms` } : undefined}
                    >
                      <Checkbox checked={selCaches.has(c.path)} onChange={() => !busy && setSelCaches(toggle(selCaches, c.path))} label={`Select ${c.label}`} />
                      <IconTile tone="cache" size="sm">
                        <Database size={14} />
                      </IconTile>
                      <div className="min-w-0 flex-1">
                        <p className="truncate text-[13px] font-medium text-fg">{c.label}</p>
                        <p className="truncate text-[12px] text-muted">
                          {c.label !== c.name ? `${c.name} · ` : ''}updated {timeAgo(c.last_used)}
                          {c.warning ? <span className="text-warn"> · {c.warning}</span> : null}
                        </p>
                      </div>
                      <span className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(c.bytes)}</span>
                    </li>
                  ))}
                </ul>
              </>
            )}
          </Card>
        ) : tab === 'leftovers' ? (
          <Card>
            <CardHeader
              title="Leftovers of deleted apps"
              subtitle="Settings, caches and support files in your Library from apps that are no longer on this Mac. Only items nothing has touched for 30 days, from makers with no other app installed."
            />
            {!result ? (
              <SkeletonRows rows={4} />
            ) : leftovers.length === 0 ? (
              <EmptyState icon={<Ghost size={28} />} title="No leftovers" body="Every app’s files in your Library belong to an app you still have." />
            ) : (
              <>
                <ListHead
                  label="Select all leftovers"
                  total={leftovers.length}
                  picked={pickedLeft.length}
                  onAll={(on) => setSelLeft(on ? new Set(leftovers.map((l) => l.id)) : new Set())}
                  text={`${plural(leftovers.length, 'deleted app')} · ${formatBytes(leftoverBytes)}`}
                />
                <ul className="divide-y divide-line">
                  {leftovers.map((l, i) => {
                    const open = expanded.has(l.id)
                    const flip = () => setExpanded(toggle(expanded, l.id))
                    return (
                      <li
                        key={l.id}
                        className={cx('px-4 py-2.5', fading.includes(l.id) && 'anim-dissolve')}
                        style={fading.includes(l.id) ? { animationDelay: `${fadeDelay(i)}ms` } : undefined}
                      >
                        <div className="flex items-center gap-3">
                          <Checkbox checked={selLeft.has(l.id)} onChange={() => setSelLeft(toggle(selLeft, l.id))} label={`Select ${l.name}`} />
                          <IconTile tone="muted" size="sm">
                            <Ghost size={14} />
                          </IconTile>
                          <button type="button" onClick={flip} className="min-w-0 flex-1 text-left">
                            <span className="block truncate text-[13px] font-medium text-fg">{l.name}</span>
                            <span className="block truncate text-[12px] text-muted">
                              {plural(l.items.length, 'item')} · last changed {timeAgo(l.modified)} · {l.bundles.join(', ')}
                            </span>
                          </button>
                          <span className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(l.bytes)}</span>
                          <IconButton label={`${open ? 'Hide' : 'Show'} ${l.name} items`} aria-expanded={open} onClick={flip}>
                            <ChevronDown size={15} aria-hidden className={cx('transition-transform', open && 'rotate-180')} />
                          </IconButton>
                        </div>
                        {open ? (
                          <ul className="mt-2 ml-7 flex flex-col gap-1 border-l border-line pl-4">
                            {l.items.map((it) => (
                              <li key={it.path} className="flex items-center gap-2.5 text-[12.5px]">
                                <span className="w-40 shrink-0 text-muted">{leftoverKind(it.kind)}</span>
                                <span className="min-w-0 flex-1 truncate text-fg" title={it.path}>
                                  {homeTilde(it.path)}
                                </span>
                                <span className="text-muted tabular-nums">{formatBytes(it.bytes)}</span>
                                <IconButton label={showIn(words)} onClick={() => reveal(it.path)}>
                                  <Search size={13} aria-hidden />
                                </IconButton>
                              </li>
                            ))}
                          </ul>
                        ) : null}
                      </li>
                    )
                  })}
                </ul>
              </>
            )}
          </Card>
        ) : (
          <div className="flex flex-col gap-3">
            <Card>
              {archives.length === 0 ? (
                <EmptyState
                  icon={<Archive size={28} />}
                  title="No archived apps yet"
                  body="Archive an app from the Unused or All apps tab to keep a copy in the cloud and free its space here."
                />
              ) : (
                <>
                  <CardHeader title="Archived apps" subtitle="Stored in your cloud. Restore puts the app back in Applications, exactly as it was." />
                  <ul className="divide-y divide-line">
                    {archives.map((n) => {
                      const name = appNameOfArchive(n.origin_path ?? n.name)
                      return (
                        <li key={n.inode} className="flex items-center gap-3 px-4 py-2.5">
                          <LetterTile name={name} />
                          <div className="min-w-0 flex-1">
                            <p className="truncate text-[13px] font-medium text-fg">{name}</p>
                            <p className="text-[12px] text-muted">archived {timeAgo(n.mtime)}</p>
                          </div>
                          <span className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(n.size)}</span>
                          <Button size="sm" disabled={jobRunning} onClick={() => void restore(n)}>
                            Restore
                          </Button>
                        </li>
                      )
                    })}
                  </ul>
                </>
              )}
            </Card>
            {!cloudReady ? (
              <Callout tone="warn" icon={<CloudUpload size={16} />} title="Connect Google Drive to archive apps">
                Uninstalling works without it, but archiving keeps a copy in the cloud you can restore in one click.
              </Callout>
            ) : null}
          </div>
        )}
      </TabPanel>

      {tab === 'unused' || tab === 'all' ? (
        <SelectionBar count={pickedApps.length} noun="app" bytesText={formatBytes(selectedAppBytes(pickedApps, withData))} onClear={() => setSelApps(new Set())}>
          {pickedApps.length === 1 && !pickedApps[0].needs_admin && cloudReady ? (
            <Button size="sm" disabled={jobRunning || busy} icon={<CloudUpload size={13} aria-hidden />} onClick={() => setArchiveApp(pickedApps[0])}>
              Archive
            </Button>
          ) : null}
          <Button variant="primary" size="sm" disabled={busy} onClick={() => setDialog('apps')}>
            Uninstall…
          </Button>
        </SelectionBar>
      ) : tab === 'caches' ? (
        <SelectionBar count={pickedCaches.length} noun="cache" bytesText={formatBytes(pickedCaches.reduce((s, c) => s + c.bytes, 0))} onClear={() => setSelCaches(new Set())}>
          <Button variant="primary" size="sm" disabled={busy} onClick={() => setDialog('caches')}>
            Clear Caches…
          </Button>
        </SelectionBar>
      ) : tab === 'leftovers' ? (
        <SelectionBar count={pickedLeft.length} noun="app" bytesText={formatBytes(pickedLeft.reduce((s, l) => s + l.bytes, 0))} onClear={() => setSelLeft(new Set())}>
          <Button variant="primary" size="sm" disabled={busy} onClick={() => setDialog('leftovers')}>
            Remove Leftovers…
          </Button>
        </SelectionBar>
      ) : null}

      <ConfirmDialog
        open={dialog === 'apps'}
        danger
        title={`Uninstall ${plural(pickedApps.length, 'app')} and free ${formatBytes(selectedAppBytes(pickedApps, withData))}?`}
        body={
          <div className="flex flex-col gap-3">
            <p className="break-words">{uninstallBody(pickedApps)}</p>
            {adminNote(pickedApps, words) ? <p className="rounded-lg bg-warn-soft px-3 py-2 text-fg">{adminNote(pickedApps, words)}</p> : null}
            <div className="flex items-center gap-3 rounded-lg bg-hover px-3 py-2">
              <div className="min-w-0 flex-1">
                <p className="font-medium text-fg">Also remove app data</p>
                <p className="text-[12px] text-muted">{formatBytes(pickedApps.reduce((s, a) => s + a.data_bytes, 0))} of settings, caches and support files</p>
              </div>
              <Switch checked={withData} onChange={setWithData} label="Also remove app data" />
            </div>
          </div>
        }
        confirmLabel="Uninstall"
        onConfirm={uninstall}
        onCancel={() => setDialog(null)}
      />
      <ConfirmDialog
        open={dialog === 'caches'}
        danger
        title={`Clear ${plural(pickedCaches.length, 'cache')} (${formatBytes(pickedCaches.reduce((s, c) => s + c.bytes, 0))})?`}
        body={
          <>
            <p>Apps rebuild their caches as needed. Some may feel a little slower the first time you open them afterwards.</p>
            <p className="mt-2 break-words text-muted">{nameList(pickedCaches.map((c) => c.label))}</p>
          </>
        }
        confirmLabel="Clear caches"
        onConfirm={clearCaches}
        onCancel={() => setDialog(null)}
      />
      <ConfirmDialog
        open={dialog === 'leftovers'}
        danger
        title={`Remove what ${plural(pickedLeft.length, 'deleted app')} left behind (${formatBytes(pickedLeft.reduce((s, l) => s + l.bytes, 0))})?`}
        body={`${nameList(pickedLeft.map((l) => l.name))}: their settings, caches and support files will be deleted permanently. If you reinstall one of these apps later, it starts fresh.`}
        confirmLabel="Remove"
        onConfirm={removeLeftovers}
        onCancel={() => setDialog(null)}
      />
      <ConfirmDialog
        open={archiveApp !== null}
        title={`Archive ${archiveApp?.name ?? ''} to the cloud?`}
        body={
          archiveApp
            ? `Halvora packs ${archiveApp.name} (${formatBytes(archiveApp.bytes)}) byte-for-byte, uploads it to Google Drive, verifies the checksum, then removes it from this Mac. Restore it any time from Archived apps. Its settings stay on your Mac.`
            : ''
        }
        confirmLabel="Archive"
        onConfirm={() => void archive()}
        onCancel={() => setArchiveApp(null)}
      />
    </div>
  )
}

function ListHead({ label, total, picked, onAll, text }: { label: string; total: number; picked: number; onAll: (on: boolean) => void; text: string }) {
  const all = total > 0 && picked === total
  return (
    <div className="flex items-center gap-3 border-y border-line bg-hover/40 px-4 py-2 text-[12px] text-muted">
      <Checkbox checked={all} indeterminate={picked > 0 && !all} onChange={() => onAll(!all)} label={label} />
      <span className="flex-1">{text}</span>
    </div>
  )
}

function LetterTile({ name }: { name: string }) {
  const t = letterTile(name)
  return (
    <span aria-hidden className={cx('inline-flex size-8 shrink-0 items-center justify-center rounded-lg bg-linear-to-br text-[14px] font-semibold text-white', GRADIENTS[t.gradient])}>
      {t.letter}
    </span>
  )
}

function AppIcon({ app }: { app: AppRecord }) {
  const [failed, setFailed] = useState(false)
  if (failed) return <LetterTile name={app.name} />
  return (
    <img
      src={`/api/apps/icon?path=${encodeURIComponent(app.path)}`}
      alt=""
      loading="lazy"
      width={32}
      height={32}
      className="size-8 shrink-0 rounded-lg"
      onError={() => setFailed(true)}
    />
  )
}

function AppsPanel({
  tab,
  days,
  result,
  apps,
  unused,
  scale,
  selected,
  fading,
  busy,
  cloudReady,
  jobRunning,
  now,
  onSelect,
  onArchive,
  onUninstall,
}: {
  tab: 'unused' | 'all'
  days: number
  result: boolean
  apps: AppRecord[]
  unused: AppRecord[]
  scale: number
  selected: Set<string>
  fading: string[]
  busy: boolean
  cloudReady: boolean
  jobRunning: boolean
  now: number
  onSelect: (s: Set<string>) => void
  onArchive: (a: AppRecord) => void
  onUninstall: (a: AppRecord) => void
}) {
  const words = useWords()
  const selectable = apps.filter((a) => !isBlocked(a))
  const allOn = apps.length > 0 && apps.every((a) => selected.has(a.path) || isBlocked(a))
  const someOn = apps.some((a) => selected.has(a.path))
  const toggleAll = () => {
    const next = new Set(selected)
    if (allOn) for (const a of apps) next.delete(a.path)
    else for (const a of selectable) next.add(a.path)
    onSelect(next)
  }
  const toggleOne = (a: AppRecord) => {
    if (isBlocked(a) || busy) return
    const next = new Set(selected)
    if (next.has(a.path)) next.delete(a.path)
    else next.add(a.path)
    onSelect(next)
  }
  const unusedFree = unused.filter((a) => !isBlocked(a))
  return (
    <Card>
      <div className="flex flex-wrap items-center gap-3 px-4 pt-4 pb-3">
        <h2 className="min-w-0 flex-1 text-[14px] font-semibold text-fg">
          {tab === 'unused' ? `Apps you haven’t opened in ${days}+ days` : 'Everything in Applications, largest first'}
        </h2>
        {unusedFree.length > 0 && selected.size === 0 ? (
          <Button size="sm" onClick={() => onSelect(new Set(unusedFree.map((a) => a.path)))}>
            Select Unused
          </Button>
        ) : null}
      </div>
      {!result ? (
        <SkeletonRows rows={6} />
      ) : apps.length === 0 ? (
        tab === 'unused' ? (
          <EmptyState icon={<Clock size={28} />} title="No unused apps" body={`Everything has been opened in the last ${days} days.`} />
        ) : (
          <EmptyState icon={<AppWindow size={28} />} title="No apps found" body="Nothing in /Applications." />
        )
      ) : (
        <>
          <div className="flex items-center gap-3 border-y border-line bg-hover/40 px-4 py-2 text-[12px] text-muted">
            <Checkbox checked={allOn} indeterminate={someOn && !allOn} onChange={toggleAll} label="Select all apps" />
            <span className="flex-1">{apps.length} apps</span>
            <span>Size</span>
          </div>
          <ul className="divide-y divide-line">
            {apps.map((a, i) => {
              const blocked = isBlocked(a)
              const on = selected.has(a.path)
              const idle = isUnused(a, days, now)
              const size = appBytes(a)
              const fade = fading.includes(a.path)
              const archiveLabel = !cloudReady ? 'Connect Google Drive to archive' : a.needs_admin ? 'Installed by an administrator; uninstall instead' : `Archive ${a.name} to the cloud`
              return (
                <li
                  key={a.path}
                  data-testid="app-row"
                  onClick={() => toggleOne(a)}
                  className={cx('flex items-center gap-3 px-4 py-2.5', !blocked && 'cursor-pointer', on && 'shadow-[inset_3px_0_0_var(--accent)]', fade && 'anim-dissolve')}
                  style={fade ? { animationDelay: `${fadeDelay(i)}ms` } : undefined}
                >
                  {blocked ? <span className="size-4 shrink-0" /> : <Checkbox checked={on} onChange={() => toggleOne(a)} label={`Select ${a.name}`} />}
                  <span className={cx('shrink-0', blocked && 'opacity-50 grayscale')}>
                    <AppIcon app={a} />
                  </span>
                  <div className="min-w-0 flex-1">
                    <div className="flex flex-wrap items-center gap-1.5">
                      <span className="truncate text-[13px] font-medium text-fg">{a.name}</span>
                      {a.version ? <span className="text-[11px] text-muted">{a.version}</span> : null}
                      {a.app_store ? (
                        <Pill tone="cloud">
                          <ShoppingBag size={11} aria-hidden /> App Store
                        </Pill>
                      ) : null}
                      {a.running ? (
                        <Pill tone="accent" dot pulse>
                          In use
                        </Pill>
                      ) : idle ? (
                        <Pill tone="ok">Unused</Pill>
                      ) : !hasUsage(a) ? (
                        <Pill>No usage record</Pill>
                      ) : null}
                    </div>
                    <p className="truncate text-[12px] text-muted">
                      {usageLine(a, now, (t) => timeAgo(t))}
                      {a.data_bytes > 1_048_576 ? ` · ${formatBytes(a.data_bytes)} of app data` : ''}
                      {a.needs_admin ? <span title={adminHint(words)}> · installed by an admin</span> : null}
                    </p>
                  </div>
                  <div className="hidden w-24 flex-col items-end gap-1 sm:flex">
                    <span className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(size)}</span>
                    <span className="h-1 w-full overflow-hidden rounded-full bg-hover">
                      <span className={cx('block h-full rounded-full bg-cat-apps', !idle && 'opacity-40')} style={{ width: `${Math.max(4, (size / scale) * 100)}%` }} />
                    </span>
                  </div>
                  <span className="text-[13px] font-semibold text-fg tabular-nums sm:hidden">{formatBytes(size)}</span>
                  <div className="flex" onClick={(e) => e.stopPropagation()}>
                    <IconButton label={archiveLabel} disabled={!cloudReady || jobRunning || blocked || a.needs_admin} onClick={() => onArchive(a)}>
                      <CloudUpload size={14} aria-hidden />
                    </IconButton>
                    <IconButton label={`Uninstall ${a.name}`} tone="danger" disabled={blocked || busy} onClick={() => onUninstall(a)}>
                      <Trash2 size={14} aria-hidden />
                    </IconButton>
                  </div>
                </li>
              )
            })}
          </ul>
        </>
      )}
    </Card>
  )
}
