// The space map's geometry and words, kept free of React so each rule can be
// checked on its own: the squarified layout, the tile colours, where the
// hover card goes, and how a node's share and a scan's duration read.
import { homeTilde } from '../../lib/format.ts'
import type { PlatformWords, SpaceNode } from '../../api/index.ts'
import { NEUTRAL_WORDS } from '../../lib/platform_words.ts'

export interface Rect {
  x: number
  y: number
  w: number
  h: number
}

// The worst aspect ratio of a row of areas laid along a side of length l.
function worst(sum: number, largest: number, smallest: number, l: number): number {
  const l2 = l * l
  const s2 = sum * sum
  return Math.max((l2 * largest) / s2, s2 / (l2 * smallest))
}

// One rectangle per value, in the values' order, tiling rect. Values are
// taken as given (the daemon sorts children largest first). A value of 0
// or less gets an empty rectangle and takes no part in a row: a row made
// only of nothing would divide by its own empty sum.
export function squarify(values: readonly number[], rect: Rect): Rect[] {
  const clean = values.map((v) => (Number.isFinite(v) && v > 0 ? v : 0))
  const sum = clean.reduce((a, v) => a + v, 0)
  const corner = (): Rect => ({ x: rect.x, y: rect.y, w: 0, h: 0 })
  if (sum <= 0 || !(rect.w > 0) || !(rect.h > 0)) return values.map(corner)

  const scale = (rect.w * rect.h) / sum
  const out: Rect[] = values.map(corner)
  const free = { ...rect }
  let row: number[] = []
  let rowSum = 0
  let rowMax = 0
  let rowMin = Infinity

  const layRow = () => {
    if (row.length === 0) return
    if (free.w >= free.h) {
      const width = free.h > 0 ? rowSum / free.h : 0
      let y = free.y
      for (const i of row) {
        const h = width > 0 ? (clean[i] * scale) / width : 0
        out[i] = { x: free.x, y, w: width, h }
        y += h
      }
      free.x += width
      free.w = Math.max(0, free.w - width)
    } else {
      const height = free.w > 0 ? rowSum / free.w : 0
      let x = free.x
      for (const i of row) {
        const w = height > 0 ? (clean[i] * scale) / height : 0
        out[i] = { x, y: free.y, w, h: height }
        x += w
      }
      free.y += height
      free.h = Math.max(0, free.h - height)
    }
    row = []
    rowSum = 0
    rowMax = 0
    rowMin = Infinity
  }

  clean.forEach((v, i) => {
    if (v <= 0) {
      out[i] = { x: free.x, y: free.y, w: 0, h: 0 }
      return
    }
    const area = v * scale
    if (row.length > 0) {
      const l = Math.min(free.w, free.h)
      const without = worst(rowSum, rowMax, rowMin, l)
      const withIt = worst(rowSum + area, Math.max(rowMax, area), Math.min(rowMin, area), l)
      if (withIt > without) layRow()
    }
    row.push(i)
    rowSum += area
    rowMax = Math.max(rowMax, area)
    rowMin = Math.min(rowMin, area)
  })
  layRow()
  return out
}

const BY_POSITION = [
  'var(--cat-files)', 'var(--cat-apps)', 'var(--cat-dev)', 'var(--cat-cache)', 'var(--cat-freed)', 'var(--map-6)', 'var(--map-7)', 'var(--map-8)',
] as const

// A tile's colour from its kind, its name at the top level, and its place
// among its siblings.
export function spacemapColour(node: Pick<SpaceNode, 'name' | 'kind'>, index: number, topLevel: boolean): string {
  if (node.kind === 'other') return 'var(--map-system)'
  if (topLevel && node.name === 'Home') return 'var(--cat-files)'
  if (topLevel && node.name === 'Applications') return 'var(--cat-apps)'
  if (node.kind === 'rest' || index >= BY_POSITION.length) return 'var(--cat-other)'
  return BY_POSITION[index]
}

export const TOOLTIP_WIDTH = 240

// Where the hover card's top-left corner goes inside the map area, for a
// pointer at (x, y). The card sits right of and below the pointer, or
// above it near the bottom. Once the card has been measured (card), it is
// also held inside the area: a fixed offset alone lets a tall card or a
// narrow area push it over the edge.
export function tooltipPlacement(
  x: number,
  y: number,
  area: { w: number; h: number },
  card?: { w: number; h: number },
): { left: number; top: number } {
  let left = Math.min(x + 14, area.w - TOOLTIP_WIDTH)
  let top = y + 16 > area.h - 90 ? y - 84 : y + 16
  if (card) {
    left = Math.min(left, area.w - card.w)
    top = Math.min(top, area.h - card.h)
  }
  return { left: Math.max(0, left), top: Math.max(0, top) }
}

// A node's share of its parent, as the hover card writes it.
export function sharePercent(bytes: number, parentBytes: number): string {
  if (!(parentBytes > 0)) return '0'
  return String(Math.max(0.1, Math.round((bytes / parentBytes) * 1000) / 10))
}

export function measuredPhrase(seconds: number): string {
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s`
  return `${Math.round(seconds / 60)} min`
}

export const OTHER_TEXT =
  'macOS itself, other volumes, and private app data (Mail, Messages, Photos…) that Halvora doesn’t open, so macOS never has to ask you.'

// The same block where the system is not macOS.
export const OTHER_TEXT_COMPUTER = 'The system itself, other users’ files, other volumes and the Trash, which the map doesn’t look inside.'

export const hasChildren = (n: SpaceNode): boolean => Array.isArray(n.children) && n.children.length > 0

// The hover card's third line.
export function tooltipDetail(n: SpaceNode, words: PlatformWords = NEUTRAL_WORDS): string {
  if (n.kind === 'other') return words.computer === 'Mac' ? OTHER_TEXT : OTHER_TEXT_COMPUTER
  if (n.kind === 'rest') return `${n.files ?? 0} smaller files and folders`
  if (hasChildren(n)) return 'Click to look inside'
  return tildePath(n.path ?? '')
}

// "/Users/<name>" is written "~"; the home folders of this platform too.
export const tildePath = (path: string): string => homeTilde(path)

// The children a map shows: those with bytes, each with its rectangle.
export interface Tile {
  node: SpaceNode
  index: number
  rect: Rect
}

export function layoutTiles(node: SpaceNode | undefined, rect: Rect): Tile[] {
  const kids = (node?.children ?? []).filter((c) => c.bytes > 0)
  const rects = squarify(
    kids.map((c) => c.bytes),
    rect,
  )
  return kids.map((c, i) => ({ node: c, index: i, rect: rects[i] }))
}
