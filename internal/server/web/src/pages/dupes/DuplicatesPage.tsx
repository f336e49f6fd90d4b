// Identical files in the user's folders: the extra local copies are
// preselected, the last local copy of each file can never be picked, and
// the removal runs behind a confirmation that names what goes.
import { useEffect, useMemo, useState, type ReactNode } from 'react'
import { Archive, ChevronDown, Cloud, Copy, File, FileText, Film, Image, LoaderCircle, Music, Package, RefreshCw, Search } from 'lucide-react'
import { api, type DupeGroup, type DupesSnapshot } from '../../api/index.ts'
import { cx, formatBytes, timeAgo } from '../../lib/format.ts'
import { leftOut, nameList, plural } from '../../lib/words.ts'
import { useScanSnapshot } from '../../shell/scan_snapshot.ts'
import { Button, Card, Checkbox, ConfirmDialog, EmptyState, IconButton, IconTile, Pill, SegmentedControl, SelectionBar, SkeletonRows, type TileTone } from '../../ui/index.ts'
import { useCelebrate } from '../../widgets/celebration.ts'
import { HeroCard, HeroSegments, type HeroSegment } from '../../widgets/HeroCard.tsx'
import {
  canAdd,
  filterCounts,
  filterOf,
  groupBox,
  hasCloud,
  keepName,
  locals,
  moreToShow,
  PAGE,
  preselect,
  searchedFolders,
  selectionBytes,
  toggleGroup,
  type DupeFilter,
  whereShown,
} from './rules.ts'
import { errorText } from '../../lib/words'
import { showIn, thisOne, useWords } from '../../lib/platform_words.ts'

export interface DuplicatesPageProps {
  refreshTick: number
  onToast: (message: string, error?: boolean) => void
  onChanged: () => void
}

const KINDS: Record<string, { label: string; icon: ReactNode; tone: TileTone }> = {
  image: { label: 'Photos & images', icon: <Image size={16} />, tone: 'files' },
  video: { label: 'Videos', icon: <Film size={16} />, tone: 'apps' },
  audio: { label: 'Audio', icon: <Music size={16} />, tone: 'cache' },
  document: { label: 'Documents', icon: <FileText size={16} />, tone: 'cloud' },
  archive: { label: 'Archives', icon: <Archive size={16} />, tone: 'dev' },
  installer: { label: 'Installers', icon: <Package size={16} />, tone: 'dev' },
  other: { label: 'Other', icon: <File size={16} />, tone: 'muted' },
}
const kindOf = (k: string) => KINDS[k] ?? KINDS.other

const FILTERS: Array<{ value: DupeFilter; label: string }> = [
  { value: 'all', label: 'All' },
  { value: 'media', label: 'Photos & Videos' },
  { value: 'documents', label: 'Documents' },
  { value: 'archives', label: 'Archives & Installers' },
  { value: 'other', label: 'Other' },
]

const POLL_MS = 1000

export function DuplicatesPage({ refreshTick, onToast, onChanged }: DuplicatesPageProps) {
  const words = useWords()
  const [selected, setSelected] = useState<Set<string> | null>(null)
  const [expanded, setExpanded] = useState<Set<string>>(new Set())
  const [filter, setFilter] = useState<DupeFilter>('all')
  const [shown, setShown] = useState(PAGE)
  const [confirming, setConfirming] = useState(false)
  const [removing, setRemoving] = useState(false)
  const celebrate = useCelebrate()
  const { snap, load } = useScanSnapshot(api.dupesScan, { pollMs: POLL_MS, onToast, reloadKey: refreshTick })
  const scanning = snap?.scanning ?? false
  // The selection is dropped only once the daemon has taken the rescan:
  // dropped earlier, it would be preselected again from the old report.
  const rescan = async () => {
    await load(true)
    setSelected(null)
  }

  const result = snap?.result ?? null
  const groups = useMemo(() => result?.groups ?? [], [result])
  useEffect(() => {
    if (selected === null && result && !scanning) setSelected(preselect(groups))
  }, [selected, result, scanning, groups])

  const sel = useMemo(() => selected ?? new Set<string>(), [selected])
  const counts = useMemo(() => filterCounts(groups), [groups])
  const visible = useMemo(() => (filter === 'all' ? groups : groups.filter((g) => filterOf(g) === filter)), [groups, filter])
  const selBytes = selectionBytes(groups, sel)

  const chooseFilter = (f: DupeFilter) => {
    setFilter(f)
    setShown(PAGE)
  }
  const toggleFile = (g: DupeGroup, path: string) => {
    const next = new Set(sel)
    if (next.has(path)) next.delete(path)
    else if (canAdd(g, sel, path)) next.add(path)
    setSelected(next)
  }
  const toggleExpand = (id: string) =>
    setExpanded((s) => {
      const next = new Set(s)
      if (next.has(id)) next.delete(id)
      else next.add(id)
      return next
    })
  const reveal = (path: string, cloud: boolean) =>
    void api.reveal(path, cloud).catch((e: unknown) => onToast(errorText(e, `Couldn’t show it in the ${words.file_manager}`), true))

  const remove = async () => {
    setConfirming(false)
    setRemoving(true)
    try {
      const rep = await api.dupesRemove([...sel])
      if (rep.freed_bytes > 0)
        celebrate(
          rep.freed_bytes,
          'Duplicates removed',
          `${rep.removed} extra ${rep.removed === 1 ? 'copy' : 'copies'} gone. One of each file is still where it was.`,
        )
      const first = rep.errors?.[0]
      if (first) onToast(first.split('\n')[0], true)
      setSelected(null)
      await load()
      onChanged()
    } catch (e) {
      onToast(errorText(e, 'Couldn’t remove the duplicates'), true)
    } finally {
      setRemoving(false)
    }
  }

  // The confirmation names what goes: the first few file names.
  const selectedNames = groups.flatMap((g) => g.files.filter((f) => sel.has(f.path)).map((f) => f.name))

  return (
    <div className="flex flex-col gap-4">
      <DupesHero snap={snap} onRescan={() => void rescan()} />
      <div className="flex flex-wrap items-center gap-3">
        <SegmentedControl
          label="Show duplicates of"
          value={filter}
          onChange={chooseFilter}
          options={FILTERS.filter((f) => f.value === 'all' || counts[f.value] > 0).map((f) => ({
            value: f.value,
            label: counts[f.value] > 0 ? `${f.label} ${counts[f.value].toLocaleString()}` : f.label,
          }))}
        />
        <p className="text-[12px] text-muted">{searchedFolders(result?.roots)} · files over 1 MB · exact matches only</p>
      </div>
      <Card>
        {!result ? (
          <SkeletonRows rows={6} />
        ) : visible.length === 0 ? (
          <EmptyState icon={<Copy size={28} />} title="No duplicates" body="Every file over 1 MB in your folders is one of a kind." />
        ) : (
          <ul className="divide-y divide-line">
            {visible.slice(0, shown).map((g) => (
              <GroupRow
                key={g.id}
                group={g}
                selected={sel}
                open={expanded.has(g.id)}
                onToggleGroup={() => setSelected(toggleGroup(g, sel))}
                onToggleFile={(p) => toggleFile(g, p)}
                onExpand={() => toggleExpand(g.id)}
                onReveal={reveal}
              />
            ))}
          </ul>
        )}
        {moreToShow(visible.length, shown) > 0 ? (
          <div className="border-t border-line p-3 text-center">
            <Button variant="ghost" onClick={() => setShown((n) => n + PAGE)}>
              Show {moreToShow(visible.length, shown)} more
            </Button>
          </div>
        ) : null}
      </Card>
      <SelectionBar count={sel.size} noun="file" bytesText={formatBytes(selBytes)} onClear={() => setSelected(new Set())}>
        <Button variant="primary" size="sm" loading={removing} onClick={() => setConfirming(true)}>
          Remove Copies…
        </Button>
      </SelectionBar>
      <ConfirmDialog
        open={confirming}
        danger
        title={`Remove ${sel.size} ${sel.size === 1 ? 'copy' : 'copies'} (${formatBytes(selBytes)})?`}
        body={
          <>
            <p>The selected copies will be deleted permanently, without going through the Trash. At least one copy of every file stays, and anything that changed since the scan is skipped.</p>
            <p className="mt-2 break-words text-muted">{nameList(selectedNames)}</p>
          </>
        }
        confirmLabel="Remove"
        onConfirm={() => void remove()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  )
}

function DupesHero({ snap, onRescan }: { snap: DupesSnapshot | null; onRescan: () => void }) {
  const r = snap?.result ?? null
  const scanning = snap?.scanning ?? false
  const p = snap?.progress
  let caption: ReactNode = null
  if (scanning) {
    const text =
      p?.phase === 'comparing' && p.total > 0
        ? `Comparing ${p.done.toLocaleString()} of ${p.total.toLocaleString()} look-alike files…`
        : `Looking through your files… ${p && p.done > 0 ? `${p.done.toLocaleString()} so far` : ''}`
    caption = (
      <span className="inline-flex items-center gap-1.5">
        <LoaderCircle size={13} className="animate-spin" aria-hidden />
        {text}
      </span>
    )
  } else if (r) {
    const missed = leftOut(r.unreadable_folders)
    caption = (
      <>
        {`${plural(r.groups.length, 'file')} with copies among ${r.scanned.toLocaleString()} checked` +
          (r.in_drive > 0 ? ` · ${formatBytes(r.in_drive)} also in your Drive` : '') +
          ` · ${timeAgo(r.scanned_at)}`}
        {missed ? <span data-testid="dupes-left-out"> · {missed}</span> : null}
      </>
    )
  }
  const byKind = new Map<string, number>()
  for (const g of r?.groups ?? []) {
    const label = kindOf(g.kind).label
    byKind.set(label, (byKind.get(label) ?? 0) + g.wasted)
  }
  const ranked = [...byKind.entries()].filter(([, b]) => b > 0).sort((a, b) => b[1] - a[1])
  const segments: HeroSegment[] = ranked.slice(0, 2).map(([label, bytes], i) => ({ key: label, label, bytes, value: formatBytes(bytes), strength: (i + 1) as 1 | 2 }))
  const rest = ranked.slice(2).reduce((a, [, b]) => a + b, 0)
  if (rest > 0) segments.push({ key: 'rest', label: 'Everything else', bytes: rest, value: formatBytes(rest), strength: 3 })
  return (
    <HeroCard
      tone="files"
      eyebrow="Taken up by extra copies"
      bytes={r?.wasted ?? 0}
      value={r ? undefined : <span className="skeleton inline-block h-10 w-40 align-middle opacity-60" aria-hidden />}
      caption={caption}
      actions={
        <Button variant="hero" loading={scanning} icon={<RefreshCw size={14} aria-hidden />} onClick={onRescan}>
          Rescan
        </Button>
      }
    >
      {segments.length > 0 ? <HeroSegments segments={segments} /> : null}
    </HeroCard>
  )
}

function GroupRow({
  group: g,
  selected,
  open,
  onToggleGroup,
  onToggleFile,
  onExpand,
  onReveal,
}: {
  group: DupeGroup
  selected: ReadonlySet<string>
  open: boolean
  onToggleGroup: () => void
  onToggleFile: (path: string) => void
  onExpand: () => void
  onReveal: (path: string, cloud: boolean) => void
}) {
  const words = useWords()
  const box = groupBox(g, selected)
  const kind = kindOf(g.kind)
  const n = locals(g).length
  const name = keepName(g)
  return (
    <li className="px-4 py-3">
      <div className="flex items-center gap-3">
        <Checkbox checked={box.checked} indeterminate={box.mixed} onChange={onToggleGroup} label={`Remove extra copies of ${name}`} />
        <IconTile tone={kind.tone}>{kind.icon}</IconTile>
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <span className="truncate text-[13px] font-medium text-fg">{name}</span>
            {hasCloud(g) ? (
              <Pill tone="accent">
                <Cloud size={11} aria-hidden /> In your Drive
              </Pill>
            ) : null}
          </div>
          <p className="text-[12px] text-muted">
            {n} {n === 1 ? 'copy' : 'copies'} on {thisOne(words)} · {formatBytes(g.bytes)} each
          </p>
        </div>
        <div className="text-right">
          <div className="text-[13px] font-semibold text-fg tabular-nums">{formatBytes(box.selected * g.bytes)}</div>
          <div className="text-[11.5px] text-muted">{box.selected > 0 ? `${box.selected} to remove` : 'all kept'}</div>
        </div>
        <IconButton label={open ? 'Hide copies' : 'Show copies'} aria-expanded={open} onClick={onExpand}>
          <ChevronDown size={15} aria-hidden className={cx('transition-transform', open && 'rotate-180')} />
        </IconButton>
      </div>
      {open ? (
        <ul className="mt-2 ml-7 flex flex-col gap-1.5 border-l border-line pl-4">
          {g.files.map((f) => {
            const on = selected.has(f.path)
            const allowed = canAdd(g, selected, f.path)
            const where = whereShown(f)
            return (
              <li key={f.path} className="flex items-center gap-2.5 text-[12.5px]">
                {f.cloud ? (
                  <span role="img" aria-label="In your Halvora drive" title="In your Halvora drive" className="inline-flex size-4 items-center justify-center text-cloud">
                    <Cloud size={13} aria-hidden />
                  </span>
                ) : allowed ? (
                  <Checkbox checked={on} onChange={() => onToggleFile(f.path)} label={`Remove ${where}`} />
                ) : (
                  <span
                    role="checkbox"
                    aria-checked={false}
                    aria-disabled
                    aria-label={`Remove ${where}`}
                    title="One copy always stays"
                    className="inline-flex size-4 shrink-0 rounded-[5px] border border-line bg-hover opacity-60"
                  />
                )}
                <span className={cx('min-w-0 flex-1 truncate', on ? 'text-muted line-through' : 'text-fg')} title={f.path}>
                  {where}
                </span>
                {!f.cloud && !on ? <Pill tone="ok">Keep</Pill> : null}
                <span className="text-[11.5px] text-muted">{timeAgo(f.modified)}</span>
                <IconButton label={showIn(words)} onClick={() => onReveal(f.path, Boolean(f.cloud))}>
                  <Search size={13} aria-hidden />
                </IconButton>
              </li>
            )
          })}
        </ul>
      ) : null}
    </li>
  )
}
