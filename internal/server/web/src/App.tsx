// The dashboard's first screen: what the daemon reports about itself and
// what it is doing right now. It stands in for the full dashboard (pages,
// navigation, tools and settings), which replaces this screen when it is
// built; until then this is all the web app shows, and it says so.
import { useEffect, useState, type ReactNode } from 'react'
import { Activity, Cloud, HardDrive, FolderSync, Radio } from 'lucide-react'
import { api, parseEvent, type LiveEvent, type Status } from './api/index.ts'
import { formatBytes } from './lib/format.ts'

const POLL_MS = 6000
const MAX_EVENTS = 50

function useStatus() {
  const [status, setStatus] = useState<Status | null>(null)
  const [error, setError] = useState('')
  useEffect(() => {
    let stopped = false
    let timer: number | undefined
    const load = async () => {
      try {
        const s = await api.getStatus()
        if (!stopped) {
          setStatus(s)
          setError('')
        }
      } catch (e) {
        if (!stopped) setError(e instanceof Error ? e.message : String(e))
      }
      if (!stopped) timer = window.setTimeout(load, POLL_MS)
    }
    load()
    return () => {
      stopped = true
      window.clearTimeout(timer)
    }
  }, [])
  return { status, error }
}

function useEvents() {
  const [events, setEvents] = useState<LiveEvent[]>([])
  const [connected, setConnected] = useState(false)
  useEffect(() => {
    const source = new EventSource('/api/events')
    source.onopen = () => setConnected(true)
    source.onerror = () => setConnected(false)
    source.onmessage = (m) => {
      const ev = parseEvent(m.data)
      if (ev) setEvents((list) => [ev, ...list].slice(0, MAX_EVENTS))
    }
    return () => source.close()
  }, [])
  return { events, connected }
}

function Card(props: { title: string; icon: ReactNode; children: ReactNode; testId?: string }) {
  return (
    <section
      data-testid={props.testId}
      className="rounded-xl border border-slate-200 bg-white p-5 shadow-sm dark:border-slate-700 dark:bg-slate-800"
    >
      <h2 className="mb-3 flex items-center gap-2 text-sm font-semibold uppercase tracking-wide text-slate-500 dark:text-slate-400">
        {props.icon}
        {props.title}
      </h2>
      <div className="space-y-1 text-slate-800 dark:text-slate-100">{props.children}</div>
    </section>
  )
}

function Row(props: { label: string; value: ReactNode; testId?: string }) {
  return (
    <div className="flex justify-between gap-4 text-sm">
      <span className="text-slate-500 dark:text-slate-400">{props.label}</span>
      <span data-testid={props.testId} className="text-right font-medium">
        {props.value}
      </span>
    </div>
  )
}

function StatusCards({ status }: { status: Status }) {
  const { mount, disk, quota, stats } = status
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <Card title="Drive" icon={<FolderSync size={16} />} testId="drive-card">
        <Row
          label="Mount"
          testId="mount-state"
          value={mount ? (mount.mounted ? 'Mounted' : mount.mounting ? 'Mounting…' : 'Not mounted') : 'Unknown'}
        />
        <Row label="Path" value={mount?.mount_path || String(status.config?.mount_path ?? '')} />
        {mount?.last_error ? <Row label="Last error" value={mount.last_error} /> : null}
        <Row label="Files" value={stats ? stats.total_files : '—'} />
        <Row label="Waiting to upload" value={stats ? stats.dirty_files : '—'} />
        <Row label="In the cloud only" value={stats ? formatBytes(stats.cloud_only_bytes) : '—'} />
      </Card>
      <Card title="Cloud" icon={<Cloud size={16} />} testId="cloud-card">
        <Row label="Provider in use" testId="active-provider" value={status.active_provider || 'none'} />
        <Row label="Mode" value={status.provider_mode} />
        <Row label="Google Drive" value={status.gdrive_connected ? `Connected${status.gdrive_email ? ` as ${status.gdrive_email}` : ''}` : 'Not connected'} />
        {quota ? (
          <Row label="Free" testId="quota-free" value={`${formatBytes(quota.free_bytes)} of ${formatBytes(quota.limit_bytes)}`} />
        ) : (
          <Row label="Free" value={status.quota_error || '—'} />
        )}
      </Card>
      <Card title="This computer" icon={<HardDrive size={16} />} testId="disk-card">
        {disk && disk.total_bytes > 0 ? (
          <>
            <Row label="Free" value={`${formatBytes(disk.free_bytes)} (${disk.free_percent.toFixed(0)}%)`} />
            <Row label="Total" value={formatBytes(disk.total_bytes)} />
          </>
        ) : (
          <Row label="Disk" value="Unknown" />
        )}
        <Row label="Freed by cleanups" value={formatBytes(status.dev_freed_bytes)} />
      </Card>
    </div>
  )
}

export default function App() {
  const { status, error } = useStatus()
  const { events, connected } = useEvents()
  return (
    <main className="min-h-screen bg-slate-50 px-6 py-8 text-slate-900 dark:bg-slate-900 dark:text-slate-100">
      <div className="mx-auto max-w-4xl space-y-6">
        <header className="flex items-center justify-between">
          <div>
            <h1 className="text-2xl font-bold">Halvora</h1>
            <p className="text-sm text-slate-500 dark:text-slate-400">
              Daemon status. The full dashboard is not built yet; this screen shows what the daemon reports.
            </p>
          </div>
          <span
            data-testid="stream-state"
            className={`flex items-center gap-1 text-sm ${connected ? 'text-emerald-600' : 'text-slate-400'}`}
          >
            <Radio size={16} />
            {connected ? 'Live' : 'Offline'}
          </span>
        </header>

        {error ? (
          <p role="alert" className="rounded-lg bg-red-50 p-3 text-sm text-red-700 dark:bg-red-950 dark:text-red-200">
            Cannot read the daemon's status: {error}
          </p>
        ) : null}
        {status ? <StatusCards status={status} /> : !error ? <p className="text-sm text-slate-500">Loading…</p> : null}

        <Card title="Live events" icon={<Activity size={16} />} testId="events-card">
          {events.length === 0 ? (
            <p className="text-sm text-slate-500">No events yet.</p>
          ) : (
            <ul data-testid="event-list" className="divide-y divide-slate-100 text-sm dark:divide-slate-700">
              {events.map((ev, i) => (
                <li key={`${events.length - i}`} className="flex gap-3 py-1.5">
                  <span className="w-24 shrink-0 font-mono text-xs text-slate-500">{ev.type}</span>
                  <span className="flex-1">{ev.message}</span>
                  {ev.path ? <span className="truncate font-mono text-xs text-slate-400">{ev.path}</span> : null}
                </li>
              ))}
            </ul>
          )}
        </Card>
      </div>
    </main>
  )
}
