import { useState } from 'react'
import { cx, dayLabel, formatBytes } from '../lib/format.ts'
import { barHeight, type DayValue } from './chart_geometry.ts'

export function FreedBars({ points, height = 84, onHero }: { points: DayValue[]; height?: number; onHero?: boolean }) {
  const [hover, setHover] = useState<number | null>(null)
  const top = Math.max(1, ...points.map((p) => p.value))
  const h = hover === null ? null : points[hover]
  return (
    <div className="relative">
      <div role="img" aria-label="Space freed per day" className="flex items-end gap-1" style={{ height }} onPointerLeave={() => setHover(null)}>
        {points.map((p, i) => (
          <div
            key={p.day}
            onPointerEnter={() => setHover(i)}
            className={cx(
              'flex-1 rounded-t-[3px] transition-[height,opacity] duration-700',
              onHero ? (p.value > 0 ? 'bg-white/90' : 'bg-white/25') : p.value > 0 ? 'bg-cat-freed' : 'bg-line-strong',
              hover !== null && hover !== i && 'opacity-50',
            )}
            style={{ height: barHeight(p.value, top, height), transitionDelay: `${i * 25}ms` }}
          />
        ))}
      </div>
      {h ? (
        <div className={cx('pointer-events-none absolute -top-6 left-1/2 -translate-x-1/2 rounded-md px-2 py-0.5 text-[11.5px] whitespace-nowrap', onHero ? 'bg-black/30 text-white' : 'bg-surface-solid text-fg shadow-[var(--shadow-pop)]')}>
          {`${dayLabel(h.day)} · ${h.value > 0 ? `${formatBytes(h.value)} freed` : 'nothing freed'}`}
        </div>
      ) : null}
      <div className={cx('mt-1.5 flex justify-between text-[11px]', onHero ? 'vc-muted' : 'text-muted')}>
        <span>{points.length ? dayLabel(points[0].day) : ''}</span>
        <span>Today</span>
      </div>
    </div>
  )
}
