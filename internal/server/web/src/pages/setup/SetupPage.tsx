// Setup: the cloud (Google Drive through the wizard, or the sandbox) and
// the drive's mount, each a step card, with the progress line above.
import { useEffect, useRef, useState, type ReactNode } from 'react'
import { Check, FolderOpen, HardDrive } from 'lucide-react'
import { api, type Status } from '../../api/index.ts'
import { cx } from '../../lib/format.ts'
import { Button, Card, Pill, SegmentedControl } from '../../ui/index.ts'
import { GoogleConnectWizard } from './GoogleConnectWizard.tsx'
import { cloudDone, cloudSubtitle, initialProvider, pendingText, sandboxPath, type Provider } from './setup_view.ts'
import { errorText } from '../../lib/words'
import { inFileManager, showIn, thisOne, useWords, yours } from '../../lib/platform_words.ts'

export interface SetupPageProps {
  status: Status | null
  refresh: () => void
  toast: (message: string, error?: boolean) => void
  openDrive: () => void
}


export function SetupPage({ status, refresh, toast, openDrive }: SetupPageProps) {
  const words = useWords()
  const mountPath = status?.mount?.mount_path ?? ''
  // The daemon's own path, never a "~" form: the daemon refuses those.
  const [location, setLocation] = useState(mountPath)
  // Why the daemon refused the typed location, shown under the field until
  // it is edited.
  const [locationError, setLocationError] = useState('')
  const seenPath = useRef(mountPath)
  // The field follows the daemon only when its path changes, so a poll
  // never overwrites what the user is typing.
  useEffect(() => {
    if (mountPath && mountPath !== seenPath.current) setLocation(mountPath)
    seenPath.current = mountPath
  }, [mountPath])

  // The cloud the page shows is the daemon's, read before anything of the
  // cloud step is drawn: the wizard, once drawn while signed in, tests the
  // connection, and a passed test makes Google the daemon's cloud. After
  // that the user's own pick stands (Google while signing in again, say,
  // with the daemon back on the sandbox meanwhile).
  const [provider, setProvider] = useState<Provider | null>(null)

  const [busy, setBusy] = useState(false)
  const mounted = status?.mount?.mounted ?? false
  const working = busy || (status?.mount?.mounting ?? false)
  const cloudOk = status ? cloudDone(status) : false
  const done = (cloudOk ? 1 : 0) + (mounted ? 1 : 0)
  const choice: Provider | null = provider ?? (status ? initialProvider(status) : null)

  const choose = async (next: Provider) => {
    if (next === 'gdrive' && !status?.gdrive_connected) {
      setProvider(next)
      return
    }
    setProvider(next)
    try {
      await api.switchProvider(next)
      toast(next === 'gdrive' ? 'Using Google Drive' : 'Using the local sandbox')
      refresh()
    } catch (e) {
      toast(errorText(e, 'Switch failed'), true)
    }
  }

  const onMount = async () => {
    setBusy(true)
    try {
      if (mounted) {
        await api.unmount()
        toast('Drive unmounted')
      } else {
        if (location !== '' && location !== mountPath) {
          try {
            await api.updateSettings({ mount_path: location })
          } catch (e) {
            setLocationError(errorText(e, 'The daemon refused this location'))
            return
          }
        }
        setLocationError('')
        await api.mount()
        toast(`Drive mounted ${inFileManager(words)}`)
      }
    } catch (e) {
      toast(errorText(e, 'Mount failed'), true)
    } finally {
      setBusy(false)
      refresh()
    }
  }

  return (
    <div className="flex flex-col gap-4">
      <Card className="px-4 py-3">
        <div className="flex flex-wrap items-center gap-3">
          <div className="min-w-40 flex-1">
            <div className="h-1.5 overflow-hidden rounded-full bg-hover" role="progressbar" aria-label="Setup progress" aria-valuemin={0} aria-valuemax={2} aria-valuenow={done}>
              <div className="h-full rounded-full bg-accent-fill transition-[width] duration-500" style={{ width: `${(done / 2) * 100}%` }} />
            </div>
          </div>
          <span className="text-[12.5px] font-medium text-fg-2" data-testid="setup-progress">{done} of 2 done</span>
          {done === 2 ? (
            <Button variant="primary" size="sm" onClick={openDrive}>
              Open Drive
            </Button>
          ) : null}
        </div>
      </Card>

      <StepCard
        n={1}
        done={cloudOk}
        title="Connect cloud storage"
        subtitle={status ? cloudSubtitle(status) : 'Connect Google Drive, or try everything first with a local sandbox.'}
        control={
          choice ? (
            <SegmentedControl<Provider>
              label="Cloud storage"
              value={choice}
              onChange={(v) => void choose(v)}
              options={[
                { value: 'gdrive', label: 'Google Drive' },
                { value: 'simulated', label: 'Sandbox' },
              ]}
            />
          ) : null
        }
      >
        {status && status.gdrive_pending_ops > 0 ? <PendingForGoogle status={status} /> : null}
        {choice === 'simulated' ? (
          <div className="flex flex-col items-start gap-3 text-[13px] text-fg-2">
            <p>
              The sandbox keeps its copies in <code className="font-mono text-[12px]">{sandboxPath(status?.config?.cache_dir)}</code> on {thisOne(words)}, so you
              can try moving files without an account.{status?.auto_moves_off ? ' It adds no room: what moves there stays on this disk.' : ''}
            </p>
            <Button size="sm" onClick={() => setProvider('gdrive')}>
              Connect Google Drive instead
            </Button>
          </div>
        ) : status && choice === 'gdrive' ? (
          <GoogleConnectWizard status={status} refresh={refresh} toast={toast} openDrive={openDrive} />
        ) : null}
      </StepCard>

      <StepCard
        n={2}
        done={mounted}
        title={`Mount ${inFileManager(words)}`}
        subtitle={mounted ? 'Your drive is mounted and remounts automatically after restarts.' : `Choose where the drive appears on ${yours(words)}.`}
        control={
          mounted ? (
            <Pill tone="ok" dot>
              Mounted
            </Pill>
          ) : working ? (
            <Pill tone="accent" dot pulse>
              Mounting
            </Pill>
          ) : null
        }
      >
        <div className="flex flex-wrap items-end gap-2">
          <label className="flex min-w-56 flex-1 flex-col gap-1 text-[12px] font-medium text-fg-2">
            Mount location
            <input
              value={location}
              onChange={(e) => {
                setLocation(e.target.value)
                setLocationError('')
              }}
              disabled={mounted || working}
              spellCheck={false}
              aria-invalid={locationError !== ''}
              aria-describedby={locationError ? 'mount-location-error' : undefined}
              className="h-8 rounded-lg border border-line-strong bg-surface-solid px-2.5 font-mono text-[12.5px] text-fg disabled:opacity-60"
            />
          </label>
          <Button variant={mounted ? 'secondary' : 'primary'} icon={<HardDrive size={14} aria-hidden />} loading={working} onClick={() => void onMount()}>
            {working ? 'Working…' : mounted ? 'Unmount' : 'Mount drive'}
          </Button>
          <Button
            icon={<FolderOpen size={14} aria-hidden />}
            disabled={!mounted}
            onClick={() => void api.openFinder().catch((e: unknown) => toast(errorText(e, `Could not open the ${words.file_manager}`), true))}
          >
            {showIn(words)}
          </Button>
        </div>
        {locationError ? (
          <p id="mount-location-error" role="alert" className="mt-2 text-[12.5px] text-danger">
            {locationError}
          </p>
        ) : null}
        {status?.mount?.last_error && !working ? <p className="mt-2 text-[12.5px] text-danger">{status.mount.last_error}</p> : null}
      </StepCard>
    </div>
  )
}

// The removals and moves Google Drive has not had yet, oldest first: kept
// while it is signed out, they go through once the account is back.
function PendingForGoogle({ status }: { status: Status }) {
  const shown = status.gdrive_pending ?? []
  const more = status.gdrive_pending_ops - shown.length
  return (
    <div className="mb-3 rounded-xl border border-warn/30 bg-warn-soft p-3 text-[12.5px] text-fg" data-testid="gdrive-pending">
      <p className="font-medium">{pendingText(status)}</p>
      <ul className="mt-1.5 flex flex-col gap-0.5 text-fg-2">
        {shown.map((op, i) => (
          <li key={i} className="truncate">
            {op.op === 'DELETE' ? 'Remove' : op.op === 'MOVE' ? 'Move' : op.op} <span className="font-mono text-[12px]">{op.path || 'an earlier copy'}</span>
            {op.last_error ? <span className="text-muted"> — {op.last_error}</span> : null}
          </li>
        ))}
        {more > 0 ? <li>and {more} more</li> : null}
      </ul>
    </div>
  )
}

function StepCard({ n, done, title, subtitle, control, children }: { n: number; done: boolean; title: string; subtitle: string; control?: ReactNode; children?: ReactNode }) {
  return (
    <Card>
      <div className="flex flex-wrap items-center gap-3 px-4 pt-4 pb-3">
        <span
          className={cx('inline-flex size-7 shrink-0 items-center justify-center rounded-full text-[13px] font-semibold', done ? 'bg-ok text-white' : 'bg-accent-soft text-accent')}
          role="img"
          aria-label={done ? `Step ${n} done` : `Step ${n}`}
        >
          {done ? <Check size={15} strokeWidth={3} aria-hidden /> : n}
        </span>
        <div className="min-w-48 flex-1">
          <h2 className="text-[14px] font-semibold text-fg">{title}</h2>
          <p className="text-[12.5px] text-muted">{subtitle}</p>
        </div>
        {control}
      </div>
      <div className="border-t border-line px-4 py-4">{children}</div>
    </Card>
  )
}
