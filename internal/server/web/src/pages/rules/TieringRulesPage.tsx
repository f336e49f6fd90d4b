// Tiering Rules: the settings that steer what moves to the cloud, edited
// as a working copy saved in one go; start at login applies at once.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react'
import { Ban, Clock, FolderCheck, Plus, Power, Shield, TriangleAlert, X } from 'lucide-react'
import type { Settings, Status } from '../../api/index.ts'
import { cx } from '../../lib/format.ts'
import { useSubTab } from '../../shell/navigation.ts'
import { HeaderTabs, TabPanel } from '../../shell/SubTabBar.tsx'
import { Button, Callout, Card, CardHeader, Switch } from '../../ui/index.ts'
import { addChip, isDirty, normaliseRules, sliderFill, type Rules } from './working_copy.ts'
import { onMac, useWords, yours } from '../../lib/platform_words.ts'

export interface TieringRulesPageProps {
  status: Status | null
  onSave: (rules: Rules) => Promise<void>
  onLaunchd: (enabled: boolean) => void
}

const SECTIONS = ['cloud', 'mac', 'exclude', 'protection'] as const
type Section = (typeof SECTIONS)[number]

export function TieringRulesPage({ status, onSave, onLaunchd }: TieringRulesPageProps) {
  const words = useWords()
  const config: Partial<Settings> | null = status?.config ?? null
  const [copy, setCopy] = useState<Rules | null>(() => (config ? normaliseRules(config) : null))
  const [saving, setSaving] = useState(false)
  const [section, setSection] = useSubTab<Section>(SECTIONS, 'cloud')
  const dirty = isDirty(copy, config)

  // A reload replaces the copy only while it holds no edits of the user's.
  const configText = config ? JSON.stringify(normaliseRules(config)) : ''
  const dirtyRef = useRef(dirty)
  dirtyRef.current = dirty
  useEffect(() => {
    if (!configText) return
    if (!dirtyRef.current) setCopy(JSON.parse(configText) as Rules)
  }, [configText])

  const set = <K extends keyof Rules>(key: K, value: Rules[K]) => setCopy((c) => (c ? { ...c, [key]: value } : c))

  const save = async () => {
    if (!copy) return
    setSaving(true)
    try {
      await onSave(copy)
    } finally {
      setSaving(false)
    }
  }

  const tabs = useMemo(
    () => [
      { id: 'cloud', label: 'Cloud', icon: <Clock size={14} aria-hidden /> },
      { id: 'mac', label: words.home_folders, icon: <FolderCheck size={14} aria-hidden />, count: copy ? String(copy.watched_folders.length) : '' },
      { id: 'exclude', label: 'Never touch', icon: <Ban size={14} aria-hidden />, count: copy ? String(copy.exclude_patterns.length) : '' },
      { id: 'protection', label: 'Protection & startup', icon: <Shield size={14} aria-hidden /> },
    ],
    [copy],
  )

  if (!copy) {
    return (
      <div className="flex flex-col gap-4" aria-busy>
        {[0, 1, 2].map((i) => (
          <div key={i} className="h-40 animate-pulse rounded-2xl bg-hover" />
        ))}
      </div>
    )
  }

  return (
    <>
      <HeaderTabs tabs={tabs} value={section} onChange={(id) => setSection(id as Section)} label="Rule sections" />
      <TabPanel id={section}>
        {status?.auto_moves_off && (section === 'cloud' || section === 'mac') ? (
          <div className="mb-4">
            <Callout tone="warn" icon={<TriangleAlert size={16} />} title="Automatic offload and eviction are off">
              <span data-testid="rules-moves-off">{status.auto_moves_off}</span>
            </Callout>
          </div>
        ) : null}
        {section === 'cloud' ? (
          <Card>
            <CardHeader title="When files move to the cloud" subtitle={`Synced files leave ${yours(words)} automatically and download again when you open them.`} />
            <RuleRow title="Move files I haven’t opened in" hint="30 days is a good balance for most people.">
              <RuleSlider value={copy.stale_days} min={1} max={180} unit="days" label="Days before moving to cloud" onChange={(v) => set('stale_days', v)} />
            </RuleRow>
            <RuleRow title={`Keep at most this much on my ${words.computer}`} hint="Oldest files move to the cloud once the local cache is larger than this.">
              <RuleSlider value={copy.cache_cap_gb} min={5} max={500} step={5} unit="GB" label="Local cache limit" onChange={(v) => set('cache_cap_gb', v)} />
            </RuleRow>
            <RuleRow title="Free space when my disk drops below" hint="Below this much free space, files move to the cloud right away, whatever their age.">
              <RuleSlider
                value={copy.min_free_disk_percent}
                min={5}
                max={40}
                unit="%"
                label="Free disk space floor"
                onChange={(v) => set('min_free_disk_percent', v)}
              />
            </RuleRow>
            <RuleRow title="Cloud folder name" hint="Where Halvora stores files in Google Drive.">
              <input
                aria-label="Cloud folder name"
                value={copy.gdrive_root_folder}
                onChange={(e) => set('gdrive_root_folder', e.target.value)}
                className="h-8 w-56 rounded-lg border border-line-strong bg-surface-solid px-2.5 text-[13px] text-fg"
              />
            </RuleRow>
          </Card>
        ) : null}
        {section === 'mac' ? (
          <Card>
            <CardHeader
              title={words.home_folders}
              subtitle={`Automatically offload large files from these folders when ${yours(words)} runs low on space.`}
              actions={<Switch checked={copy.auto_offload_mac_folders} onChange={(v) => set('auto_offload_mac_folders', v)} label={`Automatically offload ${words.home_folders}`} />}
            />
            <RuleRow title="Only offload files larger than">
              <RuleSlider value={copy.min_offload_size_mb} min={1} max={100} unit="MB" label="Minimum file size" onChange={(v) => set('min_offload_size_mb', v)} />
            </RuleRow>
            <div className="border-t border-line px-4 py-3">
              <h3 className="mb-2 text-[13px] font-semibold text-fg">Watched folders</h3>
              <ChipListEditor items={copy.watched_folders} onChange={(v) => set('watched_folders', v)} placeholder="Add a folder, e.g. ~/Movies" mono />
            </div>
          </Card>
        ) : null}
        {section === 'exclude' ? (
          <Card>
            <CardHeader title="Never touch" subtitle="Folders with these names are always skipped, along with code projects and app bundles." />
            <div className="px-4 pb-4">
              <ChipListEditor items={copy.exclude_patterns} onChange={(v) => set('exclude_patterns', v)} placeholder="Add a folder name, e.g. Docker" mono />
            </div>
          </Card>
        ) : null}
        {section === 'protection' ? (
          <Card>
            <CardHeader
              title="Protection & startup"
              subtitle={onMac(words) ? 'Stop background Mac services from downloading your whole cloud drive.' : 'Keep Halvora running with your session.'}
            />
            {onMac(words) ? (
              <>
                <RuleRow title="Block Spotlight from downloading cloud files" hint={`Spotlight indexing won’t pull cloud-only files back to ${yours(words)}.`}>
                  <Switch checked={copy.block_spotlight} onChange={(v) => set('block_spotlight', v)} label="Block Spotlight" />
                </RuleRow>
                <RuleRow title="Block Quick Look previews of cloud files" hint={`Scrolling in the ${words.file_manager} won’t download large videos just to draw thumbnails.`}>
                  <Switch checked={copy.block_quicklook} onChange={(v) => set('block_quicklook', v)} label="Block Quick Look" />
                </RuleRow>
              </>
            ) : null}
            <RuleRow
              title={
                <>
                  <Power size={13} className="inline align-[-2px]" aria-hidden /> Start at login and mount automatically
                </>
              }
              hint="Keeps Halvora running in the background. Applies immediately."
            >
              <Switch checked={status?.launchd_installed ?? false} onChange={onLaunchd} label="Start at login" />
            </RuleRow>
          </Card>
        ) : null}
      </TabPanel>
      {dirty ? (
        <div
          role="region"
          aria-label="Unsaved changes"
          className="anim-pop fixed bottom-5 left-1/2 z-30 flex -translate-x-1/2 items-center gap-3 rounded-2xl border border-line bg-surface-solid px-4 py-2.5 shadow-[var(--shadow-pop)] md:left-[calc(50%+7.5rem)]"
        >
          <span className="text-[13px] font-medium text-fg">You have unsaved changes</span>
          <Button variant="ghost" size="sm" onClick={() => config && setCopy(normaliseRules(config))}>
            Discard
          </Button>
          <Button variant="primary" size="sm" loading={saving} onClick={() => void save()}>
            Save changes
          </Button>
        </div>
      ) : null}
    </>
  )
}

function RuleRow({ title, hint, children }: { title: ReactNode; hint?: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-2 border-t border-line px-4 py-3 sm:flex-row sm:items-center sm:gap-4">
      <div className="min-w-0 flex-1">
        <p className="text-[13px] font-medium text-fg">{title}</p>
        {hint ? <p className="text-[12px] text-muted">{hint}</p> : null}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  )
}

function RuleSlider({
  value,
  min,
  max,
  step = 1,
  unit,
  label,
  onChange,
}: {
  value: number
  min: number
  max: number
  step?: number
  unit: string
  label: string
  onChange: (v: number) => void
}) {
  return (
    <div className="flex items-center gap-3">
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(e) => onChange(Number(e.target.value))}
        className="rule-slider w-48"
        style={{ ['--fill' as string]: sliderFill(value, min, max) }}
      />
      <span className="w-16 text-right text-[13px] font-medium tabular-nums text-fg">
        {value} {unit}
      </span>
    </div>
  )
}

function ChipListEditor({ items, onChange, placeholder, mono }: { items: string[]; onChange: (v: string[]) => void; placeholder: string; mono?: boolean }) {
  const [text, setText] = useState('')
  const add = () => {
    const next = addChip(items, text)
    if (next) onChange(next)
    setText('')
  }
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault()
      add()
    }
  }
  return (
    <div className="flex flex-col gap-2">
      <ul className="flex flex-wrap gap-1.5" aria-label={placeholder.replace(/^Add /, '')}>
        {items.map((item) => (
          <li key={item} className={cx('inline-flex items-center gap-1 rounded-lg bg-hover py-0.5 pr-1 pl-2 text-[12.5px] text-fg', mono && 'font-mono')}>
            {item}
            <button
              type="button"
              aria-label={`Remove ${item}`}
              onClick={() => onChange(items.filter((x) => x !== item))}
              className="rounded p-0.5 text-muted hover:bg-line hover:text-fg"
            >
              <X size={12} aria-hidden />
            </button>
          </li>
        ))}
      </ul>
      <div className="flex gap-2">
        <input
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
          placeholder={placeholder}
          aria-label={placeholder}
          className={cx('h-8 min-w-0 flex-1 rounded-lg border border-line-strong bg-surface-solid px-2.5 text-[12.5px] text-fg', mono && 'font-mono')}
        />
        <Button size="sm" icon={<Plus size={13} aria-hidden />} disabled={!text.trim()} onClick={add}>
          Add
        </Button>
      </div>
    </div>
  )
}
