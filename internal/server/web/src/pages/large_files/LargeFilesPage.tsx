// Large Files: the watched folders' big files, moved to the cloud one at a
// time or as a batch that runs on in the daemon while its progress shows.
import { useCallback, useEffect, useRef, useState } from 'react'
import { AlertTriangle, CheckCircle2, Cloud, CloudUpload, Folder, HardDrive, LoaderCircle, RefreshCw, ShieldCheck, Sparkles } from 'lucide-react'
import { api, type MacScanResult, type Status } from '../../api/index.ts'
import { cx, formatBytes, homeTilde, timeAgo } from '../../lib/format.ts'
import { Button, Callout, Card, Checkbox, EmptyState, ProgressBar, SelectionBar, SkeletonRows } from '../../ui/index.ts'
import { HeroCard, HeroChooser } from '../../widgets/HeroCard.tsx'
import { batchLine, batchPercent, narrow, placeText, plural } from './batch.ts'
import { errorText } from '../../lib/words'
import type { OffloadProgress } from '../../shell/event_reducer.ts'

export interface LargeFilesPageProps {
  status: Status | null
  offloadProgress: OffloadProgress | null
  mounting: boolean
  onMountToggle: () => void
  onReload: () => void
  showToast: (message: string, error?: boolean) => void
}


export function LargeFilesPage({ status, offloadProgress, mounting, onMountToggle, onReload, showToast }: LargeFilesPageProps) {
  const [scan, setScan] = useState<MacScanResult | null>(null)
  const [scanning, setScanning] = useState(true)
  const [scanError, setScanError] = useState<string | null>(null)
  const [staleOnly, setStaleOnly] = useState(false)
  const [filter, setFilter] = useState<string | null>(null)
  const [selection, setSelection] = useState<Set<string>>(() => new Set())
  const [starting, setStarting] = useState(false)
  const [single, setSingle] = useState<string | null>(null)

  const running = offloadProgress?.active ?? false
  const busy = starting || running
  const mounted = status?.mount?.mounted ?? false
  const staleDays = status?.config?.stale_days || 30
  const minMb = status?.config?.min_offload_size_mb || 5
  const { shown, selected, selectedBytes, allSelected, topTen, topTenBytes } = narrow(scan?.candidates ?? [], filter, selection)
  const firstScan = scanning && scan === null

  // Only the latest scan's answer is kept: a slow one asked before a
  // change of choice must not replace the newer one.
  const scanSeq = useRef(0)
  const runScan = useCallback(async (stale: boolean) => {
    const seq = ++scanSeq.current
    setScanning(true)
    setScanError(null)
    try {
      const r = await api.scanMacFolders(stale)
      if (seq !== scanSeq.current) return
      setScan(r)
      setSelection(new Set())
    } catch (e) {
      if (seq === scanSeq.current) setScanError(errorText(e, 'Scan failed'))
    } finally {
      if (seq === scanSeq.current) setScanning(false)
    }
  }, [])

  useEffect(() => {
    void runScan(staleOnly)
  }, [staleOnly, runScan])

  // The end of a batch changes what is left to offload.
  const wasRunning = useRef(running)
  const reloadRef = useRef(onReload)
  reloadRef.current = onReload
  useEffect(() => {
    if (wasRunning.current && !running) {
      setSingle(null)
      void runScan(staleOnly)
      reloadRef.current()
    }
    wasRunning.current = running
  }, [running, staleOnly, runScan])

  const offload = async (paths: string[]) => {
    if (paths.length === 0) return
    setStarting(true)
    if (paths.length === 1) setSingle(paths[0])
    try {
      const r = await api.offloadMacFiles(paths, paths.length)
      setSelection(new Set())
      showToast(`Offloading ${plural(r.total_files, 'file')} in the background — safe to reload or close this page`)
    } catch (e) {
      setSingle(null)
      showToast(errorText(e, 'Offload failed'), true)
    } finally {
      setStarting(false)
    }
  }

  const toggle = (path: string) =>
    setSelection((s) => {
      const next = new Set(s)
      if (next.has(path)) next.delete(path)
      else next.add(path)
      return next
    })
  const toggleAll = () => setSelection((s) => (allSelected ? new Set() : new Set([...s, ...shown.map((c) => c.path)])))

  const pct = batchPercent(offloadProgress)
  const finished = offloadProgress !== null && !offloadProgress.active
  const mountHint = mounted ? undefined : 'Mount the drive first'
  const count = scan?.total_count ?? 0

  return (
    <div className="flex flex-col gap-4">
      {status && !mounted ? (
        <Callout
          icon={<HardDrive size={18} />}
          title="Mount the drive to start offloading"
          action={
            <Button variant="primary" icon={<HardDrive size={14} aria-hidden />} loading={mounting} onClick={onMountToggle}>
              {mounting ? 'Mounting…' : 'Mount drive'}
            </Button>
          }
        >
          <p>
            Offloaded files are replaced by a shortcut into <code className="font-mono">{homeTilde(status.mount?.mount_path ?? '')}</code>, so they still open
            with a double-click.
          </p>
          {status.mount?.last_error && !mounting ? <p className="mt-1 text-danger">{status.mount.last_error}</p> : null}
        </Callout>
      ) : null}

      {offloadProgress || busy ? (
        <Card className="px-4 py-3">
          <div className="flex items-center gap-3" data-testid="offload-progress">
            {finished ? (
              <CheckCircle2 size={20} className="shrink-0 text-ok" role="img" aria-label="Finished" />
            ) : (
              <LoaderCircle size={20} className="shrink-0 animate-spin text-accent" aria-hidden />
            )}
            <div className="min-w-0 flex-1">
              <p className="truncate text-[13px] font-medium text-fg">{offloadProgress?.stageMessage || 'Starting…'}</p>
              {offloadProgress ? <p className="text-[12px] text-muted tabular-nums">{batchLine(offloadProgress)}</p> : null}
            </div>
            <span className="text-[15px] font-semibold tabular-nums text-fg">{pct}%</span>
          </div>
          <div className="mt-2">
            <ProgressBar value={pct} tone={finished ? 'ok' : 'accent'} label="Offload progress" />
          </div>
        </Card>
      ) : null}

      <HeroCard
        tone="files"
        eyebrow="Space you can free"
        bytes={scan?.total_bytes ?? 0}
        value={firstScan ? <span className="inline-block h-10 w-40 animate-pulse rounded-lg bg-white/25" aria-label="Scanning" /> : undefined}
        caption={`${plural(count, 'file')} over ${minMb} MB${staleOnly ? `, unopened for ${staleDays}+ days` : ''}. They stay visible and download when you open them.`}
        actions={
          <>
            <Button
              variant="hero"
              aria-label="Rescan folders"
              icon={<RefreshCw size={14} className={scanning ? 'animate-spin' : undefined} aria-hidden />}
              onClick={() => void runScan(staleOnly)}
            >
              Rescan
            </Button>
            <Button
              variant="heroPrimary"
              icon={<Sparkles size={14} aria-hidden />}
              loading={busy && single === null}
              disabled={!mounted || busy || shown.length === 0}
              title={mountHint}
              onClick={() => void offload(topTen.map((c) => c.path))}
            >
              {shown.length > 0 ? `Offload largest ${topTen.length} · ${formatBytes(topTenBytes)}` : 'Offload largest files'}
            </Button>
          </>
        }
      >
        <div className="flex flex-wrap gap-2">
          {firstScan
            ? [0, 1, 2].map((i) => <span key={i} className="inline-block h-8 w-36 animate-pulse rounded-lg bg-white/20" />)
            : (scan?.folders ?? []).map((f) => (
                <button
                  key={f.path}
                  type="button"
                  aria-pressed={filter === f.name}
                  onClick={() => setFilter((cur) => (cur === f.name ? null : f.name))}
                  className={cx(
                    'inline-flex items-center gap-1.5 rounded-lg px-2.5 py-1.5 text-[12px] font-medium',
                    filter === f.name ? 'bg-white text-[#1d1d1f]' : 'bg-white/15 text-white hover:bg-white/25',
                  )}
                >
                  <Folder size={13} aria-hidden />
                  {f.name}
                  <span className="opacity-80">
                    {formatBytes(f.bytes)} · {plural(f.files, 'file')}
                  </span>
                </button>
              ))}
        </div>
        <div className="mt-3 flex flex-wrap items-end justify-between gap-3 text-[12px]">
          <div className="flex flex-col gap-1">
            <span className="inline-flex items-center gap-1.5">
              <ShieldCheck size={13} aria-hidden />
              Code projects, app bundles and system folders are never touched{scan ? ` (${scan.skipped_excluded} skipped)` : ''}
            </span>
            {scan && scan.skipped_icloud > 0 ? (
              <span className="inline-flex items-center gap-1.5">
                <Cloud size={13} aria-hidden />
                {scan.skipped_icloud} file{scan.skipped_icloud === 1 ? ' is' : 's are'} already stored only in iCloud and use no space on this Mac
              </span>
            ) : null}
          </div>
          <HeroChooser
            label="Which files"
            value={staleOnly ? 'stale' : 'all'}
            onChange={(v) => setStaleOnly(v === 'stale')}
            options={[
              { value: 'all', label: 'All large files' },
              { value: 'stale', label: `Unused ${staleDays}+ days` },
            ]}
          />
        </div>
      </HeroCard>

      <Card>
        {firstScan ? (
          <SkeletonRows rows={6} />
        ) : scanError ? (
          <EmptyState
            icon={<AlertTriangle size={28} />}
            title="Couldn’t scan your folders"
            body={scanError}
            action={
              <Button icon={<RefreshCw size={14} aria-hidden />} onClick={() => void runScan(staleOnly)}>
                Try again
              </Button>
            }
          />
        ) : shown.length === 0 ? (
          <EmptyState
            icon={<CheckCircle2 size={28} />}
            title="Nothing to offload"
            body={
              staleOnly
                ? `No large files have gone unopened for ${staleDays} days. Switch to “All large files” to see everything.`
                : `No files over ${minMb} MB in your watched folders.`
            }
          />
        ) : (
          <div className={cx('transition-opacity', scanning && 'opacity-60')}>
            <div className="sticky-under-header flex items-center gap-3 border-b border-line bg-surface-solid px-4 py-2 text-[12px] text-muted">
              <Checkbox checked={allSelected} indeterminate={selected.length > 0 && !allSelected} onChange={toggleAll} label="Select all" />
              <span className="flex-1 font-medium text-fg-2">
                {plural(shown.length, 'file')}
                {filter ? ` in ${filter}` : ''}
              </span>
              <span className="hidden w-24 md:block">Last opened</span>
              <span className="w-20 text-right">Size</span>
              <span className="w-[5.5rem]" aria-hidden />
            </div>
            <ul aria-label="Large files">
              {shown.map((c) => {
                const isSel = selection.has(c.path)
                const inWork = running && offloadProgress?.filePath === c.path
                return (
                  <li
                    key={c.path}
                    onClick={() => toggle(c.path)}
                    className={cx(
                      // On a phone the size and the button wrap under the
                      // name, which keeps the row's whole width.
                      'group flex cursor-pointer flex-wrap items-center gap-x-3 gap-y-1 border-b border-line px-4 py-2 last:border-b-0 md:flex-nowrap',
                      single === c.path || inWork ? 'bg-accent-soft' : isSel ? 'bg-accent-soft/50' : 'hover:bg-hover',
                    )}
                  >
                    <Checkbox checked={isSel} onChange={() => toggle(c.path)} label={`Select ${c.name}`} />
                    <div className="min-w-0 flex-1 max-md:basis-[calc(100%-2rem)]">
                      <p className="truncate text-[13px] font-medium text-fg">{c.name}</p>
                      <p className="truncate text-[12px] text-muted">{placeText(c)}</p>
                      {inWork ? (
                        <div className="mt-1 max-w-xs">
                          <ProgressBar value={offloadProgress?.fileProgress ?? 0} label={`Offloading ${c.name}`} />
                        </div>
                      ) : null}
                    </div>
                    <span className="hidden w-24 text-[12px] text-muted md:block">{timeAgo(c.atime)}</span>
                    <span className="w-20 text-right text-[12.5px] tabular-nums text-fg-2 max-md:ml-7 max-md:w-auto max-md:text-left">{formatBytes(c.size)}</span>
                    <span className="w-[5.5rem] text-right max-md:ml-auto md:max-lg:opacity-0 md:max-lg:group-hover:opacity-100 md:max-lg:group-focus-within:opacity-100">
                      <Button
                        variant="ghost"
                        size="sm"
                        icon={<CloudUpload size={14} aria-hidden />}
                        title={mountHint ?? 'Move to the cloud and free this space'}
                        disabled={!mounted || busy}
                        loading={single === c.path && busy}
                        onClick={(e) => {
                          e.stopPropagation()
                          void offload([c.path])
                        }}
                      >
                        Offload
                      </Button>
                    </span>
                  </li>
                )
              })}
            </ul>
          </div>
        )}
      </Card>

      <SelectionBar count={selected.length} noun="file" bytesText={formatBytes(selectedBytes)} onClear={() => setSelection(new Set())}>
        <Button
          variant="primary"
          size="sm"
          icon={<CloudUpload size={14} aria-hidden />}
          disabled={!mounted}
          loading={busy && single === null}
          onClick={() => void offload(selected.map((c) => c.path))}
        >
          Move to Cloud
        </Button>
      </SelectionBar>
    </div>
  )
}
