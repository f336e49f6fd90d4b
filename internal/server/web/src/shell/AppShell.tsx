// The web app's root: the page from the location, the sidebar, the header
// with its sub-tab slot, the status poll, the live events and what they
// set off, the drive browser's state, toasts and the celebration.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { api, UNREACHABLE_TEXT, type ActivityEntry, type RebuildJob } from '../api/index.ts'
import { ConfirmDialog } from '../ui/ConfirmDialog.tsx'
import { ToastStack, type Toast } from '../ui/ToastStack.tsx'
import { CelebrationContext, celebrationData, type Celebrate, type CelebrationData } from '../widgets/celebration.ts'
import { CelebrationDialog } from '../widgets/CelebrationDialog.tsx'
import { ResumedCleans } from '../widgets/CleanProgress.tsx'
import { GiB } from '../widgets/milestones.ts'
import { playChime, setSound, soundEnabled } from '../widgets/sound.ts'
import { useDrive } from './drive.ts'
import { clearEndedOffload, INITIAL_LIVE, reduceEvent, type Effect, type LiveState } from './event_reducer.ts'
import { useEventStream } from './event_stream.ts'
import { applyRecovered, JobEventCounter, recoverJobs } from './job_recovery.ts'
import { navigate, usePage } from './navigation.ts'
import { headers, type PageId } from './pages.ts'
import { PlaceholderPage } from './PlaceholderPage.tsx'
import { ActivityPage } from '../pages/activity/ActivityPage.tsx'
import { AutopilotPage } from '../pages/autopilot/AutopilotPage.tsx'
import { OverviewPage } from '../pages/overview/OverviewPage.tsx'
import { SpaceMapPage } from '../pages/space/SpaceMapPage.tsx'
import { StartupItemsPage } from '../pages/startup/StartupItemsPage.tsx'
import { DuplicatesPage } from '../pages/dupes/DuplicatesPage.tsx'
import { ApplicationsPage } from '../pages/apps/ApplicationsPage.tsx'
import { DeveloperPage } from '../pages/dev/DeveloperPage.tsx'
import { SystemJunkPage } from '../pages/system/SystemJunkPage.tsx'
import { Sidebar } from './Sidebar.tsx'
import { useStatus } from './status_poll.ts'
import { HeaderSlotContext } from './SubTabBar.tsx'
import { useTheme } from './theme.ts'
import { addToast, syncToastText, TOAST_MS } from './toasts.ts'
import { DriveBrowser } from '../pages/drive/DriveBrowser.tsx'
import { DriveSummary } from '../pages/drive/DriveSummary.tsx'
import { RecentlyDeletedPage } from '../pages/deleted/RecentlyDeletedPage.tsx'
import { LargeFilesPage } from '../pages/large_files/LargeFilesPage.tsx'
import { TieringRulesPage } from '../pages/rules/TieringRulesPage.tsx'
import type { Rules } from '../pages/rules/working_copy.ts'
import { SetupPage } from '../pages/setup/SetupPage.tsx'
import { formatBytes } from '../lib/format.ts'
import { errorText } from '../lib/words'
import { nothingFreed } from '../lib/moves.ts'
import { WordsContext, inFileManager, pageTitle, wordsOf, yours } from '../lib/platform_words.ts'

const OFFLOAD_LINGER_MS = 2500

export function AppShell() {
  const page = usePage()
  const [theme, setTheme] = useTheme()
  const [sound, setSoundState] = useState(soundEnabled)
  const { status, connected, setStreamOpen, reload: reloadStatus } = useStatus()
  const [history, setHistory] = useState<ActivityEntry[]>([])
  const [live, setLive] = useState<LiveState>(INITIAL_LIVE)
  // Every change of the live state is made here, on the newest state: an
  // event handled before React has drawn a recovery (or the end of a
  // batch's lingering) must build on it, not on the state drawn before.
  const liveRef = useRef(live)
  const updateLive = useCallback((change: (s: LiveState) => LiveState) => {
    liveRef.current = change(liveRef.current)
    setLive(liveRef.current)
  }, [])
  const jobEvents = useRef(new JobEventCounter())
  const [toasts, setToasts] = useState<Toast[]>([])
  const [celebration, setCelebration] = useState<CelebrationData | null>(null)
  const [mountBusy, setMountBusy] = useState(false)
  const [slot, setSlot] = useState<HTMLElement | null>(null)
  const header = useRef<HTMLElement>(null)
  const toastId = useRef(0)
  const statusRef = useRef(status)
  statusRef.current = status
  const words = wordsOf(status)
  const wordsRef = useRef(words)
  wordsRef.current = words

  const showToast = useCallback((message: string, error = false) => {
    // The banner already says the daemon cannot be reached.
    if (error && message === UNREACHABLE_TEXT) return
    const id = ++toastId.current
    setToasts((list) => addToast(list, id, message, error))
    setTimeout(() => setToasts((list) => list.filter((t) => t.id !== id)), error ? TOAST_MS.error : TOAST_MS.success)
  }, [])

  const celebrate: Celebrate = useCallback((bytes, title, subtitle, before) => {
    const s = statusRef.current
    const fromStatus = s
      ? { diskFree: s.disk?.free_bytes ?? 0, diskTotal: s.disk?.total_bytes ?? 0, freedTotal: (s.stats?.saved_disk_bytes ?? 0) + (s.dev_freed_bytes ?? 0) }
      : undefined
    setCelebration(celebrationData(bytes, title, subtitle, before ?? fromStatus))
  }, [])

  const reloadActivity = useCallback(async () => {
    try {
      const rows = await api.getActivity()
      setHistory(Array.isArray(rows) ? rows : [])
    } catch {
      // The activity list is a nicety; the next reload tries again.
    }
  }, [])

  const drive = useDrive({
    toast: showToast,
    words,
    movesOff: status?.auto_moves_off ?? '',
    reloadAll: () => {
      void reloadStatus()
      void reloadActivity()
      drive.reloadFiles()
    },
  })
  const driveRef = useRef(drive)
  driveRef.current = drive

  const runEffects = useCallback(
    (effects: Effect[]) => {
      for (const fx of effects) {
        if (fx.kind === 'toast') showToast(fx.message, fx.error)
        else if (fx.kind === 'celebrate') celebrate(fx.bytes, fx.title, fx.subtitle)
        else if (fx.kind === 'clearOffloadLater') setTimeout(() => updateLive(clearEndedOffload), OFFLOAD_LINGER_MS)
        else {
          if (fx.what.includes('status')) void reloadStatus()
          if (fx.what.includes('activity')) void reloadActivity()
          if (fx.what.includes('files')) driveRef.current.reloadFiles()
        }
      }
    },
    [showToast, celebrate, reloadStatus, reloadActivity, updateLive],
  )

  // The reducer runs outside the state setter, on the latest state, so its
  // effects run once even where React would call a setter twice.
  useEventStream({
    onOpen: () => {
      setStreamOpen(true)
      const newerSeen = jobEvents.current.mark()
      void recoverJobs((r) => {
        const before = liveRef.current.offloadProgress
        updateLive((s) => applyRecovered(s, r, newerSeen))
        const after = liveRef.current.offloadProgress
        if (before?.active && after && !after.active) setTimeout(() => updateLive(clearEndedOffload), OFFLOAD_LINGER_MS)
      })
    },
    onError: () => setStreamOpen(false),
    onEvent: (ev) => {
      jobEvents.current.note(ev.type)
      let effects: Effect[] = []
      updateLive((s) => {
        const [next, fx] = reduceEvent(s, ev, wordsRef.current, statusRef.current?.auto_moves_off ?? '')
        effects = fx
        return next
      })
      runEffects(effects)
    },
  })

  useEffect(() => {
    void reloadActivity()
  }, [reloadActivity])

  useEffect(() => {
    document.title = pageTitle(words)
  }, [words])

  useLayoutEffect(() => {
    const el = header.current
    if (!el) return
    const ro = new ResizeObserver(() => document.documentElement.style.setProperty('--header-h', `${el.offsetHeight}px`))
    ro.observe(el)
    return () => ro.disconnect()
  }, [])

  const demoDone = useRef(false)
  useEffect(() => {
    if (status && !demoDone.current && location.hash === '#celebrate-demo') {
      demoDone.current = true
      celebrate(12.4 * GiB, '23 folders cleaned up', 'freed from build files. Reinstall any of them in one click from Cleaned projects.')
    }
  }, [status, celebrate])

  const mounted = status?.mount?.mounted ?? false
  const mounting = mountBusy || (status?.mount?.mounting ?? false)
  const onMountToggle = async () => {
    setMountBusy(true)
    try {
      if (mounted) {
        await api.unmount()
        showToast('Drive unmounted')
      } else {
        await api.mount()
        showToast(`Drive mounted ${inFileManager(words)}`)
      }
    } catch (e) {
      showToast(errorText(e, 'Mount failed'), true)
    } finally {
      setMountBusy(false)
      void reloadStatus()
    }
  }

  // Every synced file that is still local becomes cloud-only.
  const [evicting, setEvicting] = useState(false)
  const [syncing, setSyncing] = useState(false)
  const reloadAll = () => {
    void reloadStatus()
    void reloadActivity()
    drive.reloadFiles()
  }
  const onSync = async () => {
    setSyncing(true)
    try {
      const r = await api.syncNow()
      showToast(syncToastText(r))
      reloadAll()
    } catch (e) {
      showToast(errorText(e, 'Sync failed'), true)
    } finally {
      setSyncing(false)
    }
  }
  const onFreeSpace = async () => {
    setEvicting(true)
    try {
      const r = await api.evictNow(true)
      if (typeof r.evicted_files !== 'number') throw new Error('')
      const why = nothingFreed(statusRef.current?.auto_moves_off)
      if (r.evicted_files === 0) showToast('Nothing left to free. All synced files are already cloud-only.')
      else if (why) showToast(`${r.evicted_files} file${r.evicted_files === 1 ? '' : 's'} moved to the cloud. ${why}`)
      else {
        const n = r.evicted_files
        celebrate(r.reclaimed_bytes, `${n} file${n === 1 ? '' : 's'} moved to the cloud`, `freed on ${yours(words)}. They download on demand when you open them.`)
      }
      drive.reloadFiles()
      void reloadStatus()
      void reloadActivity()
    } catch (e) {
      showToast(errorText(e, 'Could not free up space'), true)
    } finally {
      setEvicting(false)
    }
  }
  // A failed save keeps the page's working copy and its bar, and says why.
  const onSaveRules = async (rules: Rules) => {
    try {
      await api.updateSettings(rules)
      showToast('Rules saved')
      void reloadStatus()
    } catch (e) {
      showToast(errorText(e, 'Failed to save rules'), true)
    }
  }
  const onLaunchd = async (enabled: boolean) => {
    try {
      await api.setLaunchd(enabled)
      showToast(enabled ? 'Halvora will start and mount at login' : 'Start at login turned off')
    } catch (e) {
      showToast(errorText(e, 'Failed to update login item'), true)
    } finally {
      void reloadStatus()
    }
  }

  const pageBody = () => {
    switch (page) {
      case 'setup':
        return <SetupPage status={status} refresh={() => void reloadStatus()} toast={showToast} openDrive={() => go('drive')} />
      case 'mac':
        return (
          <LargeFilesPage
            status={status}
            offloadProgress={live.offloadProgress}
            mounting={mounting}
            onMountToggle={() => void onMountToggle()}
            onReload={reloadAll}
            showToast={showToast}
          />
        )
      case 'rules':
        return <TieringRulesPage status={status} onSave={onSaveRules} onLaunchd={(on) => void onLaunchd(on)} />
      case 'drive':
        return (
          <div className="flex flex-col gap-4">
            <DriveSummary status={status} syncing={syncing} evicting={evicting} onSync={() => void onSync()} onFreeSpace={() => void onFreeSpace()} />
            <DriveBrowser
              currentPath={drive.currentPath}
              nodes={drive.nodes}
              loading={drive.loading}
              hasMore={drive.hasMore}
              loadingMore={drive.loadingMore}
              onLoadMore={drive.loadMore}
              uploadFailed={drive.uploadFailed}
              onDismissUploadFailed={drive.dismissUploadFailed}
              uploadsWaiting={!!status?.gdrive_needs_reconnect && status.provider_mode === 'gdrive'}
              searchQuery={drive.searchQuery}
              busyInode={drive.busyInode}
              onSearchChange={drive.onSearchChange}
              onNavigate={drive.onNavigate}
              onUpload={(files) => void drive.onUpload(files)}
              onMkdir={(name) => void drive.onMkdir(name)}
              onEvict={(n) => void drive.onEvict(n)}
              onHydrate={(n) => void drive.onHydrate(n)}
              onTogglePin={(n) => void drive.onTogglePin(n)}
              onDelete={drive.onDelete}
              // Offered only where the cloud in use can give a link.
              onShare={status?.can_share ? (n) => void drive.onShare(n) : undefined}
              onSeedDemo={() => void drive.onSeedDemo()}
            />
          </div>
        )
      case 'deleted':
        return <RecentlyDeletedPage refreshTick={live.refreshTick} onToast={showToast} onChanged={reloadAll} cloudName={status?.provider_name} />
      case 'overview':
        return <OverviewPage status={status} refreshTick={live.refreshTick} onFreeSpace={() => void onFreeSpace()} evicting={evicting} />
      case 'space':
        return <SpaceMapPage refreshTick={live.refreshTick} onToast={showToast} />
      case 'startup':
        return <StartupItemsPage onToast={showToast} />
      case 'autopilot':
        return (
          <AutopilotPage
            onToast={showToast}
            cloudName={status?.provider_name}
            onChanged={() => {
              void reloadStatus()
              void reloadActivity()
            }}
          />
        )
      case 'activity':
        return <ActivityPage history={history} liveEvents={live.liveEvents} />
      case 'dupes':
        return <DuplicatesPage refreshTick={live.refreshTick} onToast={showToast} onChanged={onChanged} />
      case 'dev':
        return (
          <DeveloperPage
            status={status}
            devJob={live.devJob}
            rebuildJob={live.rebuildJob}
            onRebuildJob={onRebuildJob}
            refreshTick={live.refreshTick}
            onToast={showToast}
            onChanged={onChanged}
          />
        )
      case 'system':
        return <SystemJunkPage status={status} refreshTick={live.refreshTick} onToast={showToast} onChanged={onChanged} />
      case 'apps':
        return <ApplicationsPage status={status} devJob={live.devJob} refreshTick={live.refreshTick} onToast={showToast} onChanged={onChanged} />
      default:
        return <PlaceholderPage page={page} />
    }
  }

  const closeCelebration = useCallback(() => setCelebration(null), [])
  const onChanged = useCallback(() => {
    void reloadStatus()
    void reloadActivity()
  }, [reloadStatus, reloadActivity])
  const onRebuildJob = useCallback((job: RebuildJob) => updateLive((s) => ({ ...s, rebuildJob: job })), [updateLive])
  const go = (p: PageId) => navigate(p)
  const head = headers(words)[page]
  const pd = drive.pendingDelete
  return (
    <WordsContext.Provider value={words}>
    <CelebrationContext.Provider value={celebrate}>
      <div className="flex min-h-screen bg-canvas text-fg max-md:flex-col">
        <Sidebar
          page={page}
          onNavigate={go}
          status={status}
          connected={connected}
          liveEvents={live.liveEvents}
          mounting={mounting}
          onMountToggle={() => void onMountToggle()}
          onOpenFinder={() => void api.openFinder().catch((e: unknown) => showToast(e instanceof Error ? e.message : `Could not open the ${words.file_manager}`, true))}
          sound={sound}
          onSound={(on) => {
            setSound(on)
            setSoundState(on)
            if (on) playChime()
          }}
          theme={theme}
          onTheme={setTheme}
        />
        <div className="min-w-0 flex-1">
          {!connected ? (
            // The words in the page's own colour (the danger red on its
            // tint is too faint to read); the dot carries the alarm.
            <div role="alert" className="flex items-center justify-center gap-2 bg-danger-soft px-4 py-2 text-center text-[12.5px] font-medium text-fg">
              <span aria-hidden className="size-1.5 shrink-0 animate-pulse rounded-full bg-danger" />
              {UNREACHABLE_TEXT}
            </div>
          ) : null}
          {connected && status?.gdrive_needs_reconnect ? (
            <div role="alert" className="flex flex-wrap items-center justify-center gap-x-3 gap-y-1 bg-warn-soft px-4 py-2 text-center text-[12.5px] font-medium text-fg">
              <span>Google Drive needs you to sign in again. New files wait on this computer until you do.</span>
              <button type="button" onClick={() => navigate('setup')} className="rounded-md underline underline-offset-2 focus-visible:ring-2 focus-visible:ring-accent">
                Connect again
              </button>
            </div>
          ) : null}
          <header ref={header} className="sticky top-0 z-10 flex flex-wrap items-center gap-3 border-b border-line bg-canvas/80 px-6 py-3 backdrop-blur-xl">
            <div className="min-w-0 flex-1 max-sm:basis-full">
              <h1 className="text-[17px] font-semibold text-fg">{head.title}</h1>
              <p className="text-[12.5px] text-muted">{head.subtitle}</p>
            </div>
            <div ref={setSlot} className="max-w-full empty:hidden" />
          </header>
          <main className="mx-auto max-w-[72rem] px-6 py-5">
            <HeaderSlotContext.Provider value={slot}>
              <div key={page} className="anim-fade">
                {pageBody()}
              </div>
            </HeaderSlotContext.Provider>
          </main>
        </div>
      </div>
      <ConfirmDialog
        open={pd !== null}
        danger
        title={pd ? `Delete “${pd.name}”?` : ''}
        body={
          pd?.is_dir ? (
            'The folder must be empty. It will also be removed from your cloud storage.'
          ) : (
            <>
              <span className="block">This removes the file from {yours(words)} and from your cloud storage. This can’t be undone.</span>
              <span className="mt-2 block font-medium text-fg">{pd ? formatBytes(pd.size) : ''}</span>
            </>
          )
        }
        confirmLabel="Delete"
        onConfirm={drive.confirmDelete}
        onCancel={drive.cancelDelete}
      />
      <ToastStack toasts={toasts} onDismiss={(id) => setToasts((list) => list.filter((t) => t.id !== id))} />
      <CelebrationDialog data={celebration} onClose={closeCelebration} />
      <ResumedCleans />
    </CelebrationContext.Provider>
    </WordsContext.Provider>
  )
}
