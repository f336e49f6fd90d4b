// Rebuildable developer folders: build output and dependency folders of
// projects, tool caches, Docker and Xcode, whole projects archived to the
// cloud, the daily auto-clean and the history of what was cleaned.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { Archive, ArchiveRestore, Code, Database, GitBranch, Info, LoaderCircle, RefreshCw, TriangleAlert } from 'lucide-react'
import { api, type DevAutoSettings, type DevItem, type DevJob, type DevProject, type DevScanSnapshot, type DriveNode, type RebuildJob, type Status } from '../../api/index.ts'
import { cx, formatBytes, homeTilde, timeAgo } from '../../lib/format.ts'
import { baseName, nameList, plural } from '../../lib/words.ts'
import { useSubTab } from '../../shell/navigation.ts'
import { HeaderTabs, TabPanel } from '../../shell/SubTabBar.tsx'
import { Button, Callout, Card, CardHeader, Checkbox, ConfirmDialog, EmptyState, IconButton, IconTile, Pill, SegmentedControl, SelectionBar, SkeletonRows } from '../../ui/index.ts'
import { beforeFromStatus, useCelebrate } from '../../widgets/celebration.ts'
import { useCleanProgress } from '../../widgets/CleanProgress.tsx'
import { DevJobCard } from '../../widgets/DevJobCard.tsx'
import { HeroCard, HeroSegments } from '../../widgets/HeroCard.tsx'
import { AutoCleanCard } from './AutoCleanCard.tsx'
import { CleanedView } from './CleanedView.tsx'
import { cleanedCount, DAY, DEFAULT_DAYS, daysPhrase, isIdle } from './rules.ts'
import { ToolPanel } from './ToolPanel.tsx'
import { errorText } from '../../lib/words'
import { onMac, thisOne, useWords } from '../../lib/platform_words.ts'

export interface DeveloperPageProps {
  status: Status | null
  devJob: DevJob | null
  rebuildJob: RebuildJob | null
  onRebuildJob: (job: RebuildJob) => void
  refreshTick: number
  onToast: (message: string, error?: boolean) => void
  onChanged: () => void
}

const TABS = ['build', 'caches', 'xcode', 'docker', 'archive', 'auto', 'cleaned'] as const
type Tab = (typeof TABS)[number]

const SCAN_POLL_MS = 1500
const AUTO_POLL_MS = 2000
const SAVE_DELAY_MS = 400

export function DeveloperPage({ status, devJob, rebuildJob, onRebuildJob, refreshTick, onToast, onChanged }: DeveloperPageProps) {
  const [chosenTab, setTabState] = useSubTab(TABS, 'build')
  const mac = onMac(useWords())
  // Xcode exists only on a Mac; elsewhere its tab is not offered, even by address.
  const tab: Tab = !mac && chosenTab === 'xcode' ? 'build' : chosenTab
  const [snap, setSnap] = useState<DevScanSnapshot | null>(null)
  const [archives, setArchives] = useState<DriveNode[]>([])
  const [cleaned, setCleaned] = useState(0)
  const [auto, setAuto] = useState<DevAutoSettings | null>(null)
  const [days, setDays] = useState(DEFAULT_DAYS)
  const [filter, setFilter] = useState<'all' | 'inactive'>('all')
  const [selected, setSelected] = useState<Set<string>>(new Set())
  const [removing, setRemoving] = useState<string[]>([])
  const [confirming, setConfirming] = useState(false)
  const [archiveProject, setArchiveProject] = useState<DevProject | null>(null)
  const celebrate = useCelebrate()
  const progress = useCleanProgress()
  const snapRef = useRef(snap)
  snapRef.current = snap
  const daysTouched = useRef(false)

  const loadScan = useCallback(async (refresh = false) => {
    try {
      const s = await api.devScan(refresh)
      setSnap(s)
      const nodes = await api.devArchives()
      setArchives(Array.isArray(nodes) ? nodes : [])
    } catch (e) {
      setSnap({ scanning: false, cleaning: false, result: snapRef.current?.result ?? null, error: errorText(e, 'Scan failed') })
    }
  }, [])

  // Badges and the threshold: failures here stay quiet.
  const loadSide = useCallback(async () => {
    try {
      const h = await api.devHistory()
      setCleaned(cleanedCount(h.items ?? []))
    } catch {
      // The badge waits for the next reload.
    }
    try {
      const a = await api.devAuto()
      setAuto(a)
      if (!daysTouched.current && a.days > 0) setDays(a.days)
    } catch {
      // As above.
    }
  }, [])

  useEffect(() => {
    void loadScan()
    void loadSide()
  }, [loadScan, loadSide, refreshTick])

  const scanning = snap?.scanning ?? false
  useEffect(() => {
    if (!scanning) return
    const t = setInterval(() => void loadScan(), SCAN_POLL_MS)
    return () => clearInterval(t)
  }, [scanning, loadScan])

  const autoRunning = auto?.running ?? false
  useEffect(() => {
    if (!autoRunning) return
    const t = setInterval(() => {
      api.devAuto().then(setAuto, () => {})
    }, AUTO_POLL_MS)
    return () => clearInterval(t)
  }, [autoRunning])

  const setTab = (t: Tab) => {
    setTabState(t)
    setSelected(new Set())
    void loadSide()
  }

  // The threshold takes effect at once; the save waits for the last change.
  const saveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  useEffect(() => () => clearTimeout(saveTimer.current), [])
  const changes = useRef(0)
  const changeDays = (d: number) => {
    daysTouched.current = true
    const change = ++changes.current
    setDays(d)
    clearTimeout(saveTimer.current)
    saveTimer.current = setTimeout(() => {
      api.setDevAuto({ days: d }).then(
        (a) => {
          // Only the latest change's answer hands the threshold back to
          // the daemon; an older one would undo a newer move.
          if (change === changes.current) daysTouched.current = false
          setAuto(a)
        },
        // Losing the user's setting quietly would be worse than a toast.
        (e: unknown) => onToast(errorText(e, 'Could not save'), true),
      )
    }, SAVE_DELAY_MS)
  }
  const switchAuto = async (on: boolean) => {
    try {
      const a = await api.setDevAuto({ enabled: on, days })
      setAuto(a)
      onToast(on ? `Auto-cleanup on: projects untouched for ${daysPhrase(a.days || days)} get cleaned daily` : 'Auto-cleanup turned off')
    } catch (e) {
      onToast(errorText(e, 'Could not save'), true)
    }
  }
  const runAuto = async () => {
    try {
      setAuto(await api.runDevAuto())
    } catch (e) {
      onToast(errorText(e, 'Could not start'), true)
    }
  }

  const result = snap?.result ?? null
  const items = useMemo(() => result?.items ?? [], [result])
  const now = Date.now() / 1000
  const build = items.filter((it) => it.kind === 'artifact')
  const cacheItems = items.filter((it) => it.kind === 'cache')
  const idle = build.filter((it) => isIdle(it, days, now))
  const buildBytes = build.reduce((s, it) => s + it.bytes, 0)
  const cacheBytes = cacheItems.reduce((s, it) => s + it.bytes, 0)
  const idleBytes = idle.reduce((s, it) => s + it.bytes, 0)
  const archivable = (result?.projects ?? []).filter((p) => p.source_bytes > 0)
  const cloudReady = status?.active_provider === 'gdrive' && !!status?.gdrive_connected && !status?.quota_error
  const jobActive = devJob?.active ?? false
  const cleaning = removing.length > 0
  const visible = tab === 'caches' ? cacheItems : filter === 'inactive' ? idle : build
  const picked = items.filter((it) => selected.has(it.path))
  const pickedBytes = picked.reduce((s, it) => s + it.bytes, 0)

  const cleanIdle = () => {
    setTabState('build')
    setSelected(new Set(idle.map((it) => it.path)))
    setConfirming(true)
  }

  const clean = async () => {
    setConfirming(false)
    const paths = picked.map((it) => it.path)
    const before = beforeFromStatus(status)
    setRemoving(paths)
    try {
      const r = await progress.run('dev', { title: 'Deleting developer files', count: paths.length, bytes: pickedBytes }, api.devClean(paths))
      if (r.freed_bytes > 0)
        celebrate(
          r.freed_bytes,
          `${plural(r.removed, 'folder')} cleaned up`,
          'freed from build files. Reinstall any of them in one click from Cleaned projects.',
          before,
        )
      if ((r.pending_bytes ?? 0) > 0 && r.message) onToast(r.message)
      const first = r.errors?.find((e) => e)
      if (first) onToast(first.split('\n')[0], true)
      setSelected(new Set())
      onChanged()
      await loadScan()
    } catch (e) {
      onToast(errorText(e, 'Cleanup failed'), true)
    } finally {
      setRemoving([])
    }
  }

  const archive = async () => {
    const p = archiveProject
    setArchiveProject(null)
    if (!p) return
    try {
      await api.devArchive(p.path)
      onToast(`Archiving ${p.name} in the background. Safe to leave this page.`)
    } catch (e) {
      onToast(errorText(e, 'Archive failed'), true)
    }
  }
  const restore = async (n: DriveNode, title: string) => {
    try {
      await api.devRestore(n.inode)
      onToast(`Restoring ${title} in the background`)
    } catch (e) {
      onToast(errorText(e, 'Restore failed'), true)
    }
  }

  const tabs = [
    { id: 'build', label: 'Build files', count: result ? formatBytes(buildBytes) : undefined, highlight: idleBytes > 0 },
    { id: 'caches', label: 'Caches', count: result ? formatBytes(cacheBytes) : undefined },
    ...(mac ? [{ id: 'xcode', label: 'Xcode' }] : []),
    { id: 'docker', label: 'Docker' },
    { id: 'archive', label: 'Archive', count: archivable.length > 0 ? archivable.length : undefined },
    { id: 'auto', label: 'Auto-clean', count: auto ? (auto.enabled ? 'On' : 'Off') : undefined, highlight: auto?.enabled ?? false },
    { id: 'cleaned', label: 'Cleaned', count: cleaned > 0 ? cleaned : undefined },
  ]

  const showHero = tab !== 'cleaned' && tab !== 'xcode' && tab !== 'docker'
  return (
    <div className="flex flex-col gap-4">
      {progress.view}
      <DevJobCard job={devJob} />
      <HeaderTabs tabs={tabs} value={tab} onChange={(id) => setTab(id as Tab)} label="Developer sections" />
      {showHero ? (
        <HeroCard
          tone="dev"
          eyebrow="Safe to free"
          bytes={result?.total_bytes ?? 0}
          value={result ? undefined : <span className="skeleton inline-block h-10 w-40 align-middle opacity-60" aria-hidden />}
          caption={
            scanning ? (
              <span className="inline-flex items-center gap-1.5">
                <LoaderCircle size={13} className="animate-spin" aria-hidden /> Measuring your projects…
              </span>
            ) : idleBytes > 0 ? (
              `${formatBytes(idleBytes)} is in projects you haven’t touched in ${days}+ days.`
            ) : (
              `No project has been idle for ${days}+ days. Tool caches can go any time.`
            )
          }
          actions={
            <>
              <Button variant="hero" loading={scanning} icon={<RefreshCw size={14} aria-hidden />} onClick={() => void loadScan(true)}>
                Rescan
              </Button>
              <Button variant="heroPrimary" disabled={idle.length === 0 || cleaning} onClick={cleanIdle}>
                Clean Idle Projects…
              </Button>
            </>
          }
        >
          <HeroSegments
            total={Math.max(buildBytes + cacheBytes, 1)}
            segments={[
              { key: 'idle', label: `Idle ${days}+ days`, bytes: idleBytes, value: formatBytes(idleBytes), strength: 1 },
              { key: 'active', label: 'Active projects', bytes: Math.max(0, buildBytes - idleBytes), value: formatBytes(Math.max(0, buildBytes - idleBytes)), strength: 2 },
              { key: 'caches', label: 'Tool caches', bytes: cacheBytes, value: formatBytes(cacheBytes), strength: 3 },
            ]}
          />
          {snap?.error ? <p className="mt-2 text-[12.5px]">{snap.error}</p> : null}
        </HeroCard>
      ) : null}
      <TabPanel id={tab}>
        {tab === 'build' || tab === 'caches' ? (
          <FolderList
            tab={tab}
            days={days}
            now={now}
            filter={filter}
            onFilter={setFilter}
            hasResult={result !== null}
            items={visible}
            selected={selected}
            removing={removing}
            onSelect={setSelected}
          />
        ) : tab === 'xcode' || tab === 'docker' ? (
          <ToolPanel key={tab} tool={tab} onToast={onToast} onChanged={onChanged} />
        ) : tab === 'archive' ? (
          <ArchiveTab
            hasResult={result !== null}
            projects={archivable}
            roots={result?.roots ?? []}
            archives={archives}
            cloudReady={cloudReady}
            jobActive={jobActive}
            now={now}
            onArchive={setArchiveProject}
            onRestore={(n, t) => void restore(n, t)}
          />
        ) : tab === 'auto' ? (
          <AutoCleanCard auto={auto} days={days} items={items} onDays={changeDays} onSwitch={(on) => void switchAuto(on)} onRun={() => void runAuto()} />
        ) : (
          <CleanedView job={rebuildJob} onJob={onRebuildJob} refreshTick={refreshTick} onToast={onToast} />
        )}
      </TabPanel>
      {!cleaning && (tab === 'build' || tab === 'caches') ? (
        <SelectionBar count={picked.length} noun="folder" bytesText={formatBytes(pickedBytes)} onClear={() => setSelected(new Set())}>
          <Button variant="primary" size="sm" onClick={() => setConfirming(true)}>
            Clean Up…
          </Button>
        </SelectionBar>
      ) : null}
      <ConfirmDialog
        open={confirming}
        danger
        title={`Free ${formatBytes(pickedBytes)} from ${plural(picked.length, 'folder')}?`}
        body={
          <>
            <p>These are rebuilt automatically the next time you build or install, or with one click from Cleaned projects. Your source code and git history are not touched.</p>
            <p className="mt-2 break-words text-muted">{nameList(picked.map(itemTitle))}</p>
          </>
        }
        confirmLabel="Clean up"
        onConfirm={() => void clean()}
        onCancel={() => setConfirming(false)}
      />
      <ConfirmDialog
        open={archiveProject !== null}
        title={`Archive ${archiveProject?.name ?? ''}?`}
        body={
          archiveProject
            ? `Halvora packs the project (${formatBytes(archiveProject.source_bytes)}, build files left out), uploads it to Google Drive, verifies the checksum, then deletes the local folder. If any file changes while archiving, the local folder is kept. Close the project in your IDE first.`
            : ''
        }
        confirmLabel="Archive"
        onConfirm={() => void archive()}
        onCancel={() => setArchiveProject(null)}
      />
    </div>
  )
}

const itemTitle = (it: DevItem) => (it.kind === 'cache' ? it.project : `${it.project} / ${it.rel_path ?? it.name}`)

function FolderList({
  tab,
  days,
  now,
  filter,
  onFilter,
  hasResult,
  items,
  selected,
  removing,
  onSelect,
}: {
  tab: 'build' | 'caches'
  days: number
  now: number
  filter: 'all' | 'inactive'
  onFilter: (f: 'all' | 'inactive') => void
  hasResult: boolean
  items: DevItem[]
  selected: Set<string>
  removing: string[]
  onSelect: (s: Set<string>) => void
}) {
  const cleaning = removing.length > 0
  const all = items.length > 0 && items.every((it) => selected.has(it.path))
  const some = items.some((it) => selected.has(it.path))
  const largest = Math.max(1, ...items.map((it) => it.bytes))
  const toggle = (path: string) => {
    if (cleaning) return
    const next = new Set(selected)
    if (next.has(path)) next.delete(path)
    else next.add(path)
    onSelect(next)
  }
  const toggleAll = () => {
    const next = new Set(selected)
    if (all) for (const it of items) next.delete(it.path)
    else for (const it of items) next.add(it.path)
    onSelect(next)
  }
  let order = 0
  return (
    <Card>
      <div className="flex flex-wrap items-center gap-3 px-4 pt-4 pb-3">
        {tab === 'caches' ? (
          <p className="text-[12.5px] text-muted">Package manager and compiler caches. They refill on your next build.</p>
        ) : (
          <SegmentedControl
            label="Which projects"
            value={filter}
            onChange={onFilter}
            options={[
              { value: 'all', label: 'All projects' },
              { value: 'inactive', label: `Idle ${days}+ days` },
            ]}
          />
        )}
      </div>
      {!hasResult ? (
        <SkeletonRows rows={6} />
      ) : items.length === 0 ? (
        <EmptyState
          icon={<Code size={28} />}
          title="Nothing to clean here"
          body={tab === 'caches' ? 'No large developer caches found.' : 'No build output or dependency folders found.'}
        />
      ) : (
        <>
          <div className="flex items-center gap-3 border-y border-line bg-hover/40 px-4 py-2 text-[12px] text-muted">
            <Checkbox checked={all} indeterminate={some && !all} onChange={toggleAll} label="Select all" />
            <span className="flex-1">{plural(items.length, 'folder')}</span>
            <span className="hidden w-48 lg:block">Comes back with</span>
            <span className="w-24 text-right">Size</span>
          </div>
          <ul className="divide-y divide-line">
            {items.map((it) => {
              const on = selected.has(it.path)
              const idle = isIdle(it, days, now)
              const fading = removing.includes(it.path)
              const delay = fading ? Math.min(order++ * 45, 600) : 0
              return (
                <li
                  key={it.path}
                  data-testid="dev-row"
                  onClick={() => toggle(it.path)}
                  className={cx('flex cursor-pointer items-center gap-3 px-4 py-2.5', on && 'shadow-[inset_3px_0_0_var(--accent)]', fading && 'anim-dissolve')}
                  style={fading ? { animationDelay: `${delay}ms` } : undefined}
                >
                  <Checkbox checked={on} onChange={() => toggle(it.path)} label={`Select ${it.project} ${it.rel_path ?? ''}`.trim()} />
                  <IconTile tone={it.kind === 'cache' ? 'cache' : 'dev'} size="sm">
                    {it.kind === 'cache' ? <Database size={14} /> : <Code size={14} />}
                  </IconTile>
                  <div className="min-w-0 flex-1">
                    <div className="flex flex-wrap items-center gap-2">
                      <span className="truncate text-[13px] font-medium text-fg">{itemTitle(it)}</span>
                      {idle ? <Pill tone="warn">Idle</Pill> : null}
                    </div>
                    <p className="truncate text-[12px] text-muted">
                      {it.kind === 'cache' ? it.rel_path : it.last_used ? `Project last changed ${timeAgo(it.last_used)}` : it.name}
                      {it.warning ? <span className="text-warn"> · {it.warning}</span> : null}
                    </p>
                  </div>
                  <span className="hidden w-48 truncate font-mono text-[11.5px] text-muted lg:block">{it.rebuild}</span>
                  <div className="flex w-24 flex-col items-end gap-1">
                    <span className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(it.bytes)}</span>
                    <span className="h-1 w-full overflow-hidden rounded-full bg-hover">
                      <span className={cx('block h-full rounded-full', it.kind === 'cache' ? 'bg-cat-cache' : 'bg-cat-dev')} style={{ width: `${Math.max(4, (it.bytes / largest) * 100)}%` }} />
                    </span>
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

function ArchiveTab({
  hasResult,
  projects,
  roots,
  archives,
  cloudReady,
  jobActive,
  now,
  onArchive,
  onRestore,
}: {
  hasResult: boolean
  projects: DevProject[]
  roots: string[]
  archives: DriveNode[]
  cloudReady: boolean
  jobActive: boolean
  now: number
  onArchive: (p: DevProject) => void
  onRestore: (n: DriveNode, title: string) => void
}) {
  const words = useWords()
  return (
    <div className="flex flex-col gap-4">
      <Card>
        <CardHeader
          icon={<Archive size={16} />}
          tone="cloud"
          title="Archive inactive projects"
          subtitle={`Packs a whole project (git history included, build files left out) into one file, uploads and verifies it, then removes it from ${thisOne(words)}.`}
        />
        {!cloudReady ? (
          <div className="px-4 pb-3">
            <Callout tone="warn" icon={<TriangleAlert size={16} />} title="Connect Google Drive to archive projects">
              The local sandbox stores files on this same disk, so archiving there would free nothing.
            </Callout>
          </div>
        ) : null}
        {!hasResult ? (
          <SkeletonRows rows={4} />
        ) : projects.length === 0 ? (
          <EmptyState
            icon={<Code size={28} />}
            title="No projects found"
            body={`Looked in ${roots.length > 0 ? roots.map(homeTilde).join(', ') : 'your IDE project folders'}.`}
          />
        ) : (
          <ul className="divide-y divide-line border-t border-line">
            {projects.map((p) => {
              const idleDays = p.last_used ? Math.floor((now - p.last_used) / DAY) : 0
              return (
                <li key={p.path} className="flex items-center gap-3 px-4 py-2.5">
                  <IconTile tone="dev" size="sm">
                    <Code size={14} />
                  </IconTile>
                  <div className="min-w-0 flex-1">
                    <div className="flex flex-wrap items-center gap-2">
                      <span className="truncate text-[13px] font-medium text-fg">{p.name}</span>
                      {p.git ? (
                        <span role="img" aria-label="Git repository" title="Git repository" className="text-muted">
                          <GitBranch size={13} aria-hidden />
                        </span>
                      ) : null}
                      {p.last_used && idleDays > 90 ? <Pill tone="warn">{`Idle ${idleDays}d`}</Pill> : null}
                    </div>
                    <p className="truncate text-[12px] text-muted">
                      {formatBytes(p.source_bytes)} to archive
                      {p.artifact_bytes > 0 ? ` · ${formatBytes(p.artifact_bytes)} build files (delete above)` : ''}
                      {p.last_used ? ` · changed ${timeAgo(p.last_used)}` : ''}
                    </p>
                  </div>
                  <span className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(p.bytes)}</span>
                  <Button size="sm" disabled={!cloudReady || jobActive} onClick={() => onArchive(p)}>
                    Archive
                  </Button>
                </li>
              )
            })}
          </ul>
        )}
      </Card>
      {archives.length > 0 ? (
        <Card>
          <CardHeader title="Archived projects & apps" subtitle="Stored in your cloud. Restore puts each one back exactly where it was." />
          <ul className="divide-y divide-line">
            {archives.map((n) => {
              const title = n.origin_path ? baseName(n.origin_path) : n.name
              return (
                <li key={n.inode} className="flex items-center gap-3 px-4 py-2.5">
                  <IconTile tone="cloud" size="sm">
                    <Archive size={14} />
                  </IconTile>
                  <div className="min-w-0 flex-1">
                    <p className="truncate text-[13px] font-medium text-fg">{title}</p>
                    <p className="truncate text-[12px] text-muted">
                      {homeTilde(n.origin_path ?? '')} · archived {timeAgo(n.mtime)}
                    </p>
                  </div>
                  <span className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(n.size)}</span>
                  <IconButton label="Restore" disabled={jobActive} onClick={() => onRestore(n, title)}>
                    <ArchiveRestore size={14} aria-hidden />
                  </IconButton>
                </li>
              )
            })}
          </ul>
        </Card>
      ) : null}
      <Callout icon={<Info size={16} />} title="Why dev folders aren’t tiered file-by-file">
        Swapping files in a code project for cloud shortcuts can break git, builds and IDE indexing. Instead, Halvora deletes what rebuilds itself, or archives a whole inactive
        project to the cloud as one verified file.
      </Callout>
    </div>
  )
}
