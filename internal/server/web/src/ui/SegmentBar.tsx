import { cx } from '../lib/format.ts'

export interface Segment {
  key: string
  label: string
  bytes: number
  colour: string // a background class such as "bg-cat-dev"
}

// A sliver under 0.6 % would vanish, so it stays visible at that width; a
// total smaller than one segment (a stale total) never pushes it past the bar.
export function segmentWidth(bytes: number, total: number): number {
  if (bytes <= 0) return 0
  return Math.min(100, Math.max(0.6, (bytes / Math.max(1, total)) * 100))
}

export function SegmentBar({ segments, total, height = 20 }: { segments: Segment[]; total: number; height?: number }) {
  const shown = segments.filter((s) => s.bytes > 0)
  return (
    <div
      role="img"
      aria-label={segments.map((s) => s.label).join(', ')}
      className="flex w-full overflow-hidden rounded-md bg-hover"
      style={{ height }}
    >
      {shown.map((s) => (
        <div
          key={s.key}
          className={cx('h-full transition-[width] duration-700', s.colour)}
          style={{ width: `${segmentWidth(s.bytes, total)}%` }}
        />
      ))}
    </div>
  )
}

export interface LegendItem {
  label: string
  value: string
  colour: string
}

export function Legend({ items }: { items: LegendItem[] }) {
  return (
    <ul className="flex flex-wrap gap-x-4 gap-y-1.5 text-[12px]">
      {items.map((it) => (
        <li key={it.label} className="flex items-center gap-1.5">
          <span aria-hidden className={cx('size-2.5 rounded-sm', it.colour)} />
          <span className="text-fg-2">{it.label}</span>
          <span className="text-muted">{it.value}</span>
        </li>
      ))}
    </ul>
  )
}
