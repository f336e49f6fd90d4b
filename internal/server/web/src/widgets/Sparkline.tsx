import { useState } from 'react'
import { dayLabel, formatBytes } from '../lib/format.ts'
import { nearestIndex, smoothPath, SPARK_WIDTH, sparkGeometry, type DayValue } from './chart_geometry.ts'

export function Sparkline({ points, height = 64, emptyText }: { points: DayValue[]; height?: number; emptyText: string }) {
  const [hover, setHover] = useState<number | null>(null)
  if (points.length < 2) {
    return (
      <div className="flex items-center gap-2 text-[12px] text-muted" style={{ height }}>
        <span aria-hidden className="size-1.5 rounded-full bg-current" />
        {emptyText}
      </div>
    )
  }
  const { points: xy, lo, hi } = sparkGeometry(points.map((p) => p.value), height)
  const line = smoothPath(xy)
  const area = `${line} L${xy[xy.length - 1].x},${height} L${xy[0].x},${height} Z`
  const h = hover === null ? null : { p: xy[hover], d: points[hover] }
  return (
    <div className="relative" onPointerLeave={() => setHover(null)}>
      <svg
        role="img"
        aria-label={`Free space from ${formatBytes(lo)} to ${formatBytes(hi)} over ${points.length} days`}
        viewBox={`0 0 ${SPARK_WIDTH} ${height}`}
        preserveAspectRatio="none"
        className="block w-full text-accent"
        style={{ height }}
        onPointerMove={(e) => {
          const box = e.currentTarget.getBoundingClientRect()
          const x = ((e.clientX - box.left) / box.width) * SPARK_WIDTH
          setHover(nearestIndex(xy.map((p) => p.x), x))
        }}
      >
        <path d={area} fill="currentColor" fillOpacity={0.14} />
        <path d={line} fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" vectorEffect="non-scaling-stroke" />
        {h ? (
          <>
            <line x1={h.p.x} x2={h.p.x} y1={0} y2={height} stroke="currentColor" strokeOpacity={0.35} vectorEffect="non-scaling-stroke" />
            <circle cx={h.p.x} cy={h.p.y} r={3.5} fill="currentColor" vectorEffect="non-scaling-stroke" />
          </>
        ) : null}
      </svg>
      {h ? (
        <div
          className="pointer-events-none absolute -top-7 -translate-x-1/2 rounded-md bg-surface-solid px-2 py-0.5 text-[11.5px] whitespace-nowrap text-fg shadow-[var(--shadow-pop)]"
          style={{ left: `${Math.min(88, Math.max(12, (h.p.x / SPARK_WIDTH) * 100))}%` }}
        >
          {`${dayLabel(h.d.day)} · ${formatBytes(h.d.value)} free`}
        </div>
      ) : null}
    </div>
  )
}
