import { HardDrive, Monitor, Moon, Sun, Volume2, VolumeX } from 'lucide-react'
import type { LiveEvent, Status } from '../api/index.ts'
import { cx, homeTilde } from '../lib/format.ts'
import { Button } from '../ui/Button.tsx'
import { CountUpBytes } from '../widgets/CountUp.tsx'
import { showIn, useWords } from '../lib/platform_words.ts'
import { SIDEBAR, type PageId } from './pages.ts'
import type { Theme } from './theme.ts'

const THEMES: Array<{ value: Theme; icon: typeof Sun }> = [
  { value: 'system', icon: Monitor },
  { value: 'light', icon: Sun },
  { value: 'dark', icon: Moon },
]
const capital = (s: string) => s[0].toUpperCase() + s.slice(1)

export function Sidebar(props: {
  page: PageId
  onNavigate: (page: PageId) => void
  status: Status | null
  connected: boolean
  liveEvents: LiveEvent[]
  mounting: boolean
  onMountToggle: () => void
  onOpenFinder: () => void
  sound: boolean
  onSound: (on: boolean) => void
  theme: Theme
  onTheme: (t: Theme) => void
}) {
  const { status } = props
  const words = useWords()
  const mounted = status?.mount?.mounted ?? false
  const busy = props.liveEvents.some((e) => (e.progress ?? 100) < 100)
  const freed = (status?.stats?.saved_disk_bytes ?? 0) + (status?.dev_freed_bytes ?? 0)
  return (
    <aside className="z-20 flex shrink-0 flex-col border-line bg-[var(--sidebar)] backdrop-blur-xl max-md:border-b md:sticky md:top-0 md:h-screen md:w-[220px] md:border-r">
      <div className="flex items-center gap-2 px-4 pt-4 pb-3">
        <span className="inline-flex size-7 items-center justify-center rounded-lg bg-accent-fill text-accent-fg" aria-hidden>
          <HardDrive size={16} />
        </span>
        <span className="text-[15px] font-semibold text-fg max-[360px]:hidden">Halvora</span>
      </div>
      <nav aria-label="Main" className="sidebar-nav flex gap-1 overflow-x-auto px-2 pb-2 md:min-h-0 md:flex-1 md:flex-col md:overflow-y-auto">
        {SIDEBAR.map((section, i) => (
          <div key={i} className="flex gap-0.5 md:flex-col md:pt-1.5">
            {section.title ? <h3 className="px-2 pb-0.5 text-[11px] font-semibold text-muted max-md:hidden">{section.title}</h3> : null}
            {section.items.map((item) => {
              const current = item.id === props.page
              return (
                <a
                  key={item.id}
                  href={`#${item.id}`}
                  aria-current={current ? 'page' : undefined}
                  onClick={(e) => {
                    e.preventDefault()
                    props.onNavigate(item.id)
                  }}
                  className={cx(
                    'flex items-center gap-2 rounded-md px-2 py-1.5 text-[13px] whitespace-nowrap md:py-1',
                    current ? 'bg-accent-fill text-accent-fg' : 'text-fg-2 hover:bg-hover',
                  )}
                >
                  {item.label}
                  {item.id === 'activity' && busy ? <span aria-label="Working" className="ml-auto size-1.5 animate-pulse rounded-full bg-current" /> : null}
                </a>
              )
            })}
          </div>
        ))}
      </nav>
      <div className="flex flex-col gap-2 border-t border-line p-3 max-md:hidden">
        <button type="button" onClick={() => props.onNavigate('overview')} className="rounded-lg p-2 text-left hover:bg-hover">
          <div className="text-[11px] text-muted">Freed by Halvora</div>
          <CountUpBytes bytes={freed} className="text-[17px] font-semibold text-fg" unitClassName="text-[12px]" />
        </button>
        <div className="rounded-lg bg-surface p-2">
          <div className="truncate text-[12px] text-fg-2" title={status?.mount?.mount_path}>
            {status?.mount?.mount_path ? homeTilde(status.mount.mount_path) : '~/Halvora'}
          </div>
          <div data-testid="mount-state" className={cx('flex items-center gap-1.5 text-[12px] font-medium', mounted ? 'text-ok' : props.mounting ? 'text-accent' : 'text-muted')}>
            {props.mounting ? <span aria-hidden className="size-1.5 animate-pulse rounded-full bg-current" /> : null}
            {mounted ? 'Mounted' : props.mounting ? 'Mounting' : 'Off'}
          </div>
          {status?.mount?.last_error && !mounted ? (
            <p data-testid="mount-error" className="mt-1 text-[11.5px] break-words text-danger">{status.mount.last_error}</p>
          ) : null}
          <div className="mt-2">
            {mounted ? (
              <Button size="sm" className="w-full" onClick={props.onOpenFinder}>{showIn(words)}</Button>
            ) : (
              <Button size="sm" variant="primary" className="w-full" loading={props.mounting} disabled={!status} onClick={props.onMountToggle}>
                {props.mounting ? 'Mounting…' : 'Mount drive'}
              </Button>
            )}
          </div>
        </div>
        {/* "Reconnecting…" is wider than the room the buttons leave beside
            it: the words keep their width and the buttons go to a line of
            their own, rather than the words running under them. */}
        <div className="flex flex-wrap items-center justify-end gap-1">
          <div data-testid="connection-state" className={cx('mr-auto flex shrink-0 items-center gap-1.5 px-1 text-[12px] whitespace-nowrap', props.connected ? 'text-fg-2' : 'text-fg')}>
            <span aria-hidden className={cx('size-1.5 shrink-0 rounded-full', props.connected ? 'bg-ok' : 'animate-pulse bg-danger')} />
            {props.connected ? 'Connected' : 'Reconnecting…'}
          </div>
          <button
            type="button"
            aria-pressed={props.sound}
            aria-label={props.sound ? 'Turn off celebration sound' : 'Turn on celebration sound'}
            title={props.sound ? 'Sound on' : 'Sound off'}
            onClick={() => props.onSound(!props.sound)}
            className="rounded-md p-1.5 text-muted hover:bg-hover hover:text-fg"
          >
            {props.sound ? <Volume2 size={15} aria-hidden /> : <VolumeX size={15} aria-hidden />}
          </button>
          <div role="radiogroup" aria-label="Appearance" className="flex rounded-md bg-hover p-0.5">
            {THEMES.map(({ value, icon: Icon }) => (
              <button
                key={value}
                type="button"
                role="radio"
                aria-checked={props.theme === value}
                aria-label={`${value} appearance`}
                title={capital(value)}
                onClick={() => props.onTheme(value)}
                className={cx('rounded p-1', props.theme === value ? 'tab-thumb text-fg shadow-sm' : 'text-muted hover:text-fg')}
              >
                <Icon size={13} aria-hidden />
              </button>
            ))}
          </div>
        </div>
      </div>
    </aside>
  )
}
