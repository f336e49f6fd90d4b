// The background launch items with a switch each, the running and
// left-behind ones marked, leftovers removed after a confirmation. Loaded
// when shown and on Refresh; a change's own answer replaces the list, so
// the page never polls.
import { useCallback, useEffect, useRef, useState } from 'react'
import { Ghost, KeyRound, Lock, Power, RefreshCw, Settings } from 'lucide-react'
import { api, type StartupItem } from '../../api/index.ts'
import { cx } from '../../lib/format.ts'
import { Button } from '../../ui/Button.tsx'
import { Card } from '../../ui/Card.tsx'
import { ConfirmDialog } from '../../ui/ConfirmDialog.tsx'
import { EmptyState } from '../../ui/EmptyState.tsx'
import { IconTile } from '../../ui/IconTile.tsx'
import { Pill } from '../../ui/Pill.tsx'
import { SegmentedControl } from '../../ui/SegmentedControl.tsx'
import { SkeletonRows } from '../../ui/SkeletonRows.tsx'
import { Switch } from '../../ui/Switch.tsx'
import { HeroCard, HeroStat } from '../../widgets/HeroCard.tsx'
import { failureText, filterItems, itemDetail, lockedLabel, removeBody, settingsLabel, startupCounts, startupNote, toggleToast, type StartupFilter } from './startup_rules.ts'
import { useWords, yours } from '../../lib/platform_words.ts'
import { errorText } from '../../lib/words'

type Toast = (message: string, error?: boolean) => void

export function StartupItemsPage({ onToast }: { onToast: Toast }) {
  const words = useWords()
  const [items, setItems] = useState<StartupItem[] | null>(null)
  const [loading, setLoading] = useState(false)
  const [changing, setChanging] = useState<string | null>(null)
  const [filter, setFilter] = useState<StartupFilter>('all')
  const [confirm, setConfirm] = useState<StartupItem | null>(null)
  const changingRef = useRef<string | null>(null)
  const alive = useRef(true)
  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  const load = useCallback(async () => {
    setLoading(true)
    try {
      const res = await api.startup()
      if (alive.current) setItems(res.items ?? [])
    } catch (e) {
      if (alive.current) onToast(failureText(e, 'Couldn’t list background items') ?? 'Couldn’t list background items', true)
    } finally {
      if (alive.current) setLoading(false)
    }
  }, [onToast])

  useEffect(() => {
    void load()
  }, [load])

  // One change at a time per item; its answer is the new list.
  const change = async (item: StartupItem, call: () => Promise<{ items: StartupItem[] | null }>, done: string, fallback: string) => {
    if (changingRef.current === item.plist) return
    changingRef.current = item.plist
    setChanging(item.plist)
    try {
      const res = await call()
      if (!alive.current) return
      setItems(res.items ?? [])
      onToast(done)
    } catch (e) {
      const text = failureText(e, fallback)
      if (text !== null && alive.current) onToast(text, true)
    } finally {
      changingRef.current = null
      if (alive.current) setChanging(null)
    }
  }

  const toggle = (item: StartupItem, enable: boolean) =>
    void change(item, () => api.startupToggle(item.plist, enable), toggleToast(item, enable), 'Couldn’t change it')

  const remove = (item: StartupItem) => {
    setConfirm(null)
    void change(item, () => api.startupRemove(item.plist), `Removed ${item.label}`, 'Couldn’t remove it')
  }

  const openSettings = async () => {
    try {
      await api.startupSettings()
    } catch (e) {
      onToast(errorText(e, `Couldn’t open ${settingsLabel(words).replace('…', '')}`), true)
    }
  }

  const counts = startupCounts(items ?? [])
  const shown = filterItems(items ?? [], filter)
  return (
    <div className="flex flex-col gap-4">
      <HeroCard
        tone="activity"
        eyebrow={`Starts with ${yours(words)} or runs in the background`}
        value={items ? `${items.length} ${items.length === 1 ? 'item' : 'items'}` : <span aria-hidden className="inline-block h-9 w-28 rounded-lg bg-white/25" />}
        caption={items ? `${counts.running} running now · ${counts.off} turned off` : 'Reading background items…'}
        actions={
          <>
            <Button variant="hero" icon={<Settings size={14} aria-hidden />} onClick={() => void openSettings()}>
              {settingsLabel(words)}
            </Button>
            <Button variant="hero" loading={loading} icon={<RefreshCw size={14} aria-hidden />} onClick={() => void load()}>
              Refresh
            </Button>
          </>
        }
      >
        {items ? (
          <div className="flex flex-wrap gap-8">
            <HeroStat label="Running" value={counts.running} />
            <HeroStat label="Left behind" value={counts.leftover} />
            <HeroStat label="Need a password" value={counts.admin} />
          </div>
        ) : null}
      </HeroCard>

      <div className="flex flex-wrap items-center gap-3">
        <SegmentedControl<StartupFilter>
          label="Show items"
          value={filter}
          onChange={setFilter}
          options={[
            { value: 'all', label: `All ${items?.length ?? 0}` },
            { value: 'running', label: `Running ${counts.running}` },
            { value: 'leftover', label: `Left behind ${counts.leftover}` },
          ]}
        />
        <p className="min-w-0 flex-1 text-[12px] text-muted">{startupNote(words)}</p>
      </div>

      <Card>
        {items === null ? (
          <SkeletonRows rows={6} />
        ) : shown.length === 0 ? (
          filter === 'leftover' ? (
            <EmptyState icon={<Power size={28} />} title="Nothing left behind" body="Every background item belongs to something that’s still installed." />
          ) : (
            <EmptyState icon={<Power size={28} />} title="Nothing here" />
          )
        ) : (
          <ul data-testid="startup-list" className="divide-y divide-line">
            {shown.map((item) => (
              <ItemRow
                key={item.plist}
                item={item}
                busy={changing === item.plist}
                onToggle={(on) => toggle(item, on)}
                onRemove={() => setConfirm(item)}
              />
            ))}
          </ul>
        )}
      </Card>

      <ConfirmDialog
        open={confirm !== null}
        danger
        title={confirm ? `Remove ${confirm.label}?` : ''}
        body={confirm ? removeBody(confirm, words) : undefined}
        confirmLabel="Remove"
        onConfirm={() => confirm && remove(confirm)}
        onCancel={() => setConfirm(null)}
      />
    </div>
  )
}

function ItemRow({ item, busy, onToggle, onRemove }: { item: StartupItem; busy: boolean; onToggle: (on: boolean) => void; onRemove: () => void }) {
  // A turned-off item is dimmed in its icon and name; its detail line is
  // already muted, and fading it further would leave it unreadable.
  const dim = !item.enabled && !item.missing
  return (
    <li
      data-testid="startup-item"
      data-label={item.label}
      data-dimmed={dim ? 'true' : undefined}
      className="flex items-center gap-3 px-4 py-3"
      title={`${item.label}\n${item.program}\n${item.plist}`}
    >
      <span className={cx('inline-flex shrink-0', dim && 'opacity-70')}>
        {item.missing ? (
          <IconTile tone="muted">
            <Ghost size={16} />
          </IconTile>
        ) : (
          <IconTile tone={item.running ? 'ok' : 'cloud'}>
            <Power size={16} />
          </IconTile>
        )}
      </span>
      <div className="min-w-0 flex-1">
        <div className={cx('flex flex-wrap items-center gap-2', dim && 'opacity-70')}>
          <span className="truncate text-[13px] font-medium text-fg">{item.name}</span>
          {item.running ? (
            <Pill tone="ok" dot>
              Running
            </Pill>
          ) : null}
          {item.missing ? <Pill tone="warn">Left behind</Pill> : null}
          {item.admin && !item.locked ? (
            <span role="img" aria-label="Changing this asks for your administrator password" title="Changing this asks for your administrator password" className="text-muted">
              <KeyRound size={13} aria-hidden />
            </span>
          ) : null}
        </div>
        <p className="truncate text-[12px] text-muted">{itemDetail(item)}</p>
      </div>
      {item.locked ? (
        <span title={item.locked} className="inline-flex shrink-0 items-center text-[12px] text-muted">
          <Lock size={13} aria-hidden /> {lockedLabel(item)}
        </span>
      ) : item.missing ? (
        <Button variant="ghost" size="sm" loading={busy} onClick={onRemove}>
          Remove…
        </Button>
      ) : (
        <Switch
          checked={item.enabled}
          disabled={busy}
          label={`${item.enabled ? 'Turn off' : 'Turn on'} ${item.name} (${item.label})`}
          onChange={onToggle}
        />
      )}
    </li>
  )
}
