// The computer drawn to size: a treemap of the daemon's size tree that the user
// drills into, a breadcrumb back out, a hover card, the largest items of
// the place shown and "Show in Finder" (the file manager here).
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from 'react'
import { ChevronRight, File, Folder, Layers, LoaderCircle, Lock, RefreshCw, Search } from 'lucide-react'
import { api, type SpaceMapSnapshot, type SpaceNode } from '../../api/index.ts'
import { formatBytes, timeAgo } from '../../lib/format.ts'
import { showIn, thisOne, useWords } from '../../lib/platform_words.ts'
import { Card, CardHeader } from '../../ui/Card.tsx'
import { Button } from '../../ui/Button.tsx'
import { IconButton } from '../../ui/IconButton.tsx'
import { SkeletonRows } from '../../ui/SkeletonRows.tsx'
import { HeroCard, HeroSegments, type HeroSegment } from '../../widgets/HeroCard.tsx'
import {
  hasChildren, layoutTiles, measuredPhrase, sharePercent, spacemapColour, squarify, tildePath, tooltipDetail, tooltipPlacement,
  TOOLTIP_WIDTH, type Tile,
} from './treemap.ts'
import { errorText, leftOut } from '../../lib/words'

export const SPACE_POLL_MS = 800
const MAP_HEIGHT = 440
const GAP = 2


interface Hover {
  node: SpaceNode
  x: number
  y: number
}

export function SpaceMapPage({ refreshTick, onToast }: { refreshTick: number; onToast: (message: string, error?: boolean) => void }) {
  const words = useWords()
  const [snap, setSnap] = useState<SpaceMapSnapshot | null>(null)
  const [path, setPath] = useState<SpaceNode[]>([])
  const [hover, setHover] = useState<Hover | null>(null)
  const [size, setSize] = useState({ w: 0, h: MAP_HEIGHT })
  const shownScan = useRef<number | null>(null)
  const alive = useRef(true)
  const area = useRef<HTMLDivElement>(null)

  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  const load = useCallback(
    async (refresh: boolean) => {
      try {
        const s = await api.spaceMap(refresh)
        if (alive.current) setSnap(s)
      } catch (e) {
        if (alive.current) onToast(errorText(e, 'Couldn’t map your disk'), true)
      }
    },
    [onToast],
  )

  useEffect(() => {
    void load(false)
  }, [load, refreshTick])

  // Asked again only while the daemon measures; each answer sets the next.
  const scanning = snap?.scanning ?? false
  useEffect(() => {
    if (!scanning) return
    const t = setTimeout(() => void load(false), SPACE_POLL_MS)
    return () => clearTimeout(t)
  }, [scanning, snap, load])

  // A poll of the same scan answers equal data in new objects; only a
  // different scan throws the user back to the top.
  const result = snap?.result ?? null
  useEffect(() => {
    if (!result) return
    if (shownScan.current !== result.scanned_at) {
      shownScan.current = result.scanned_at
      setPath([result.root])
      setHover(null)
    }
  }, [result])

  useLayoutEffect(() => {
    const el = area.current
    if (!el) return
    const measure = () => setSize({ w: el.clientWidth, h: el.clientHeight })
    measure()
    const ro = new ResizeObserver(measure)
    ro.observe(el)
    return () => ro.disconnect()
  }, [result !== null])

  const current = path[path.length - 1] ?? result?.root
  const tiles = layoutTiles(current, { x: 0, y: 0, w: size.w, h: size.h })
  const drill = (n: SpaceNode) => {
    setPath((p) => [...p, n])
    setHover(null)
  }
  const reveal = async (p: string) => {
    try {
      await api.reveal(p)
    } catch (e) {
      onToast(errorText(e, `Couldn’t show it in the ${words.file_manager}`), true)
    }
  }

  return (
    <div className="flex flex-col gap-4">
      <SpaceHero snap={snap} onRescan={() => void load(true)} />
      <Card>
        <Breadcrumb path={path} onCut={(i) => setPath((p) => p.slice(0, i + 1))} current={current} />
        <div className="px-4 pb-4">
          {result ? (
            <div
              ref={area}
              data-testid="space-map"
              className="relative w-full overflow-hidden rounded-lg"
              style={{ height: MAP_HEIGHT }}
              onPointerLeave={() => setHover(null)}
            >
              {tiles.map((t) => (
                <MapTile
                  key={`${t.index}-${t.node.name}`}
                  tile={t}
                  topLevel={path.length <= 1}
                  onDrill={drill}
                  onHover={(x, y) => setHover({ node: t.node, x, y })}
                  areaBox={() => area.current?.getBoundingClientRect()}
                />
              ))}
              {hover && current ? <HoverCard hover={hover} parent={current} area={size} /> : null}
            </div>
          ) : (
            <div style={{ height: MAP_HEIGHT }}>
              <SkeletonRows rows={7} />
            </div>
          )}
        </div>
      </Card>
      {current ? <LargestList node={current} tiles={tiles} topLevel={path.length <= 1} onDrill={drill} onReveal={(p) => void reveal(p)} /> : null}
    </div>
  )
}

function SpaceHero({ snap, onRescan }: { snap: SpaceMapSnapshot | null; onRescan: () => void }) {
  const words = useWords()
  const result = snap?.result ?? null
  const scanning = snap?.scanning ?? false
  const progress = snap?.progress
  let caption = null
  if (scanning) {
    caption = (
      <span className="inline-flex items-center gap-1.5">
        <LoaderCircle size={13} className="animate-spin" aria-hidden />
        Measuring… {progress && progress.files > 0 ? `${progress.files.toLocaleString()} files, ${formatBytes(progress.bytes)}` : ''}
      </span>
    )
  } else if (result) {
    const missed = leftOut(result.unreadable_folders, result.mounts_skipped)
    caption = (
      <>
        {`${formatBytes(result.free)} free of ${formatBytes(result.total)} · measured in ${measuredPhrase(result.seconds)} · ${timeAgo(result.scanned_at)}`}
        {missed ? <span data-testid="space-left-out"> · {missed}</span> : null}
      </>
    )
  }
  const top = (result?.root.children ?? []).filter((n) => n.bytes > 0).sort((a, b) => b.bytes - a.bytes).slice(0, 3)
  const segments: HeroSegment[] = top.map((n, i) => ({
    key: `${i}-${n.name}`,
    label: n.name,
    value: formatBytes(n.bytes),
    bytes: n.bytes,
    strength: (i + 1) as 1 | 2 | 3,
  }))
  return (
    <HeroCard
      tone="ok"
      eyebrow={`Used on ${thisOne(words)}`}
      bytes={result?.used}
      value={result ? undefined : <span aria-hidden className="inline-block h-9 w-32 rounded-lg bg-white/25" />}
      caption={caption}
      actions={
        <Button variant="hero" loading={scanning} icon={<RefreshCw size={14} aria-hidden />} onClick={onRescan}>
          Rescan
        </Button>
      }
    >
      {result && segments.length > 0 ? <HeroSegments segments={segments} total={result.total} /> : null}
    </HeroCard>
  )
}

function Breadcrumb({ path, current, onCut }: { path: SpaceNode[]; current?: SpaceNode; onCut: (i: number) => void }) {
  return (
    <div className="flex flex-wrap items-center gap-2 px-4 pt-4 pb-3">
      <nav aria-label="Breadcrumb" className="min-w-0 flex-1">
        <ol className="flex flex-wrap items-center gap-1 text-[13px]">
          {path.map((n, i) => (
            <li key={i} className="flex items-center gap-1">
              {i > 0 ? <ChevronRight size={13} className="text-muted" aria-hidden /> : null}
              {i < path.length - 1 ? (
                <button type="button" className="rounded px-1 font-medium text-accent hover:bg-hover" onClick={() => onCut(i)}>
                  {n.name}
                </button>
              ) : (
                <span aria-current="location" className="px-1 font-semibold text-fg">
                  {n.name}
                </span>
              )}
            </li>
          ))}
        </ol>
      </nav>
      {current ? (
        <span data-testid="space-current-size" className="text-[12.5px] text-muted">
          {formatBytes(current.bytes)}
          {current.files ? ` · ${current.files.toLocaleString()} files` : ''}
        </span>
      ) : null}
    </div>
  )
}

function MapTile({
  tile,
  topLevel,
  onDrill,
  onHover,
  areaBox,
}: {
  tile: Tile
  topLevel: boolean
  onDrill: (n: SpaceNode) => void
  onHover: (x: number, y: number) => void
  areaBox: () => DOMRect | undefined
}) {
  const { node, rect, index } = tile
  if (rect.w < 1 || rect.h < 1) return null
  const w = Math.max(0, rect.w - GAP)
  const h = Math.max(0, rect.h - GAP)
  const colour = spacemapColour(node, index, topLevel)
  const other = node.kind === 'other'
  const style = {
    left: rect.x,
    top: rect.y,
    width: w,
    height: h,
    background: other ? undefined : colour,
    opacity: node.kind === 'rest' ? 0.8 : undefined,
  }
  const move = (e: PointerEvent) => {
    const box = areaBox()
    if (box) onHover(e.clientX - box.left, e.clientY - box.top)
  }
  const labelled = w > 70 && h > 34
  const body = (
    <>
      {w > 140 && h > 90 && hasChildren(node) ? <Preview node={node} w={w} h={h} /> : null}
      {labelled ? (
        <span className="relative inline-flex max-w-full flex-col items-start rounded bg-black/45 px-1.5 py-0.5 text-left text-white">
          <span className="flex max-w-full items-center gap-1 truncate text-[12px] font-semibold">
            {other ? <Lock size={11} aria-hidden className="shrink-0" /> : null}
            <span className="truncate">{node.name}</span>
          </span>
          <span className="text-[11px]">
            <span className="sr-only">, </span>
            {formatBytes(node.bytes)}
          </span>
        </span>
      ) : null}
    </>
  )
  const className = `map-tile absolute overflow-hidden rounded-md p-1.5 ${other ? 'map-hatch' : ''}`
  if (hasChildren(node)) {
    return (
      <button
        type="button"
        data-kind={node.kind}
        aria-label={labelled ? undefined : `${node.name}, ${formatBytes(node.bytes)}`}
        className={`${className} cursor-pointer`}
        style={{ ...style, display: 'block', textAlign: 'left', verticalAlign: 'top' }}
        onClick={() => onDrill(node)}
        onPointerMove={move}
      >
        <span className="absolute inset-0 p-1.5">{body}</span>
      </button>
    )
  }
  return (
    <div data-kind={node.kind} data-testid={`tile-${node.kind}`} className={className} style={style} onPointerMove={move}>
      {body}
    </div>
  )
}

// The children of a large tile, drawn faintly inside it.
function Preview({ node, w, h }: { node: SpaceNode; w: number; h: number }) {
  const kids = (node.children ?? []).filter((c) => c.bytes > 0)
  const rects = squarify(
    kids.map((c) => c.bytes),
    { x: 4, y: 40, w: w - 8, h: h - 44 },
  )
  return (
    <span aria-hidden className="pointer-events-none absolute inset-0">
      {rects.map((r, i) =>
        r.w >= 1 && r.h >= 1 ? (
          <span
            key={i}
            className="absolute rounded-sm bg-white/15"
            style={{ left: r.x, top: r.y, width: Math.max(0, r.w - GAP), height: Math.max(0, r.h - GAP) }}
          />
        ) : null,
      )}
    </span>
  )
}

function HoverCard({ hover, parent, area }: { hover: Hover; parent: SpaceNode; area: { w: number; h: number } }) {
  const words = useWords()
  const card = useRef<HTMLDivElement>(null)
  const [measured, setMeasured] = useState<{ w: number; h: number } | undefined>(undefined)
  useLayoutEffect(() => {
    const el = card.current
    if (!el) return
    const next = { w: el.offsetWidth, h: el.offsetHeight }
    if (!measured || measured.w !== next.w || measured.h !== next.h) setMeasured(next)
  })
  const { left, top } = tooltipPlacement(hover.x, hover.y, area, measured)
  const n = hover.node
  return (
    <div
      ref={card}
      role="tooltip"
      data-testid="space-tooltip"
      className="pointer-events-none absolute z-20 rounded-xl bg-surface-solid p-3 text-[12px] shadow-[var(--shadow-pop)]"
      style={{ left, top, width: TOOLTIP_WIDTH, maxWidth: area.w }}
    >
      <p className="truncate font-semibold text-fg">{n.name}</p>
      <p className="text-fg-2">
        {formatBytes(n.bytes)} · {sharePercent(n.bytes, parent.bytes)}% of {parent.name}
      </p>
      <p className="mt-1 break-words text-muted">{tooltipDetail(n, words)}</p>
    </div>
  )
}

function LargestList({
  node,
  tiles,
  topLevel,
  onDrill,
  onReveal,
}: {
  node: SpaceNode
  tiles: Tile[]
  topLevel: boolean
  onDrill: (n: SpaceNode) => void
  onReveal: (path: string) => void
}) {
  const words = useWords()
  const rows = tiles.slice(0, 12)
  const first = rows[0]?.node.bytes ?? 0
  return (
    <Card>
      <CardHeader title={`Largest in ${node.name}`} />
      <ul data-testid="space-largest" className="divide-y divide-line border-t border-line">
        {rows.map(({ node: n, index }) => {
          const colour = spacemapColour(n, index, topLevel)
          const Icon = n.kind === 'file' ? File : n.kind === 'other' ? Lock : n.kind === 'rest' ? Layers : Folder
          const hint = n.path ? tildePath(n.path) : undefined
          return (
            <li key={`${index}-${n.name}`} className="flex items-center gap-3 px-4 py-2 text-[13px]">
              <span aria-hidden className="size-2.5 shrink-0 rounded-full" style={{ background: colour }} />
              <Icon size={15} aria-hidden className="shrink-0 text-muted" />
              <div className="min-w-0 flex-1">
                {hasChildren(n) ? (
                  <button type="button" title={hint} className="max-w-full truncate text-left font-medium text-fg hover:text-accent" onClick={() => onDrill(n)}>
                    {n.name}
                  </button>
                ) : (
                  <span title={hint} className="block truncate text-fg">
                    {n.name}
                  </span>
                )}
                <div className="mt-1 h-1 w-full overflow-hidden rounded-full bg-hover">
                  <div className="h-full rounded-full" style={{ width: `${Math.max(1, first > 0 ? (n.bytes / first) * 100 : 0)}%`, background: colour }} />
                </div>
              </div>
              <span className="w-16 shrink-0 text-right text-muted">{formatBytes(n.bytes)}</span>
              <IconButton label={showIn(words)} disabled={!n.path} onClick={() => n.path && onReveal(n.path)}>
                <Search size={14} aria-hidden />
              </IconButton>
            </li>
          )
        })}
      </ul>
    </Card>
  )
}
