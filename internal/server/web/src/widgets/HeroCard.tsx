import { useRef, type PointerEvent, type ReactNode } from 'react'
import { cx } from '../lib/format.ts'
import { CountUpBytes } from './CountUp.tsx'
import { prefersReducedMotion } from './motion.ts'

export type HeroTone = 'ok' | 'low' | 'dev' | 'apps' | 'files' | 'cloud' | 'system' | 'activity'

// The card leans toward the pointer; narrow cards lean less.
export function useTilt() {
  const ref = useRef<HTMLDivElement>(null)
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const el = ref.current
    if (!el) return
    const box = el.getBoundingClientRect()
    const x = (e.clientX - box.left) / box.width
    const y = (e.clientY - box.top) / box.height
    el.style.setProperty('--mx', `${x * 100}%`)
    el.style.setProperty('--my', `${y * 100}%`)
    if (prefersReducedMotion()) return
    const k = Math.min(1, 600 / box.width)
    el.style.transform = `perspective(1000px) rotateX(${(0.5 - y) * 2.5 * k}deg) rotateY(${(x - 0.5) * 3.5 * k}deg)`
  }
  const onPointerLeave = () => {
    if (ref.current) ref.current.style.transform = ''
  }
  return { ref, onPointerMove, onPointerLeave }
}

export function HeroCard({
  tone,
  eyebrow,
  bytes,
  value,
  caption,
  actions,
  children,
}: {
  tone?: HeroTone
  eyebrow: ReactNode
  bytes?: number
  value?: ReactNode
  caption?: ReactNode
  actions?: ReactNode
  children?: ReactNode
}) {
  const tilt = useTilt()
  return (
    <div {...tilt} data-health={tone} className="volume-card anim-fade-up px-5 py-4 transition-transform duration-200">
      <div className="relative flex flex-wrap items-start gap-4">
        {/* A basis, so narrow cards put the actions under the figure rather
            than squeezing it to a word a line. */}
        <div className="min-w-0 flex-[1_1_14rem]">
          <div className="vc-muted text-[12px]">{eyebrow}</div>
          <div className="font-rounded text-[40px] leading-tight font-semibold">
            {value ?? <CountUpBytes bytes={bytes ?? 0} unitClassName="text-[18px]" />}
          </div>
          {caption ? <div className="text-[12.5px]">{caption}</div> : null}
        </div>
        {actions ? <div className="flex flex-wrap items-center gap-2">{actions}</div> : null}
      </div>
      {children ? <div className="relative mt-3">{children}</div> : null}
    </div>
  )
}

export interface HeroSegment {
  key: string
  label: string
  value: string
  bytes: number
  strength: 1 | 2 | 3
}

const strengths = { 1: 'bg-white/95', 2: 'bg-white/60', 3: 'bg-white/35' }

export function heroSegmentWidth(bytes: number, total: number): number {
  if (total <= 0 || bytes <= 0) return 0
  return Math.max(0.6, (bytes / total) * 100)
}

export function HeroSegments({ segments, total }: { segments: HeroSegment[]; total?: number }) {
  const sum = total ?? segments.reduce((a, s) => a + s.bytes, 0)
  return (
    <div>
      <div role="img" aria-label={segments.map((s) => `${s.label} ${s.value}`).join(', ')} className="vc-track flex h-2.5 gap-[2px] overflow-hidden rounded-full">
        {segments
          .filter((s) => s.bytes > 0)
          .map((s) => (
            <div key={s.key} title={`${s.label} · ${s.value}`} className={cx('h-full transition-[width] duration-1000', strengths[s.strength])} style={{ width: `${heroSegmentWidth(s.bytes, sum)}%` }} />
          ))}
      </div>
      <ul className="mt-2 flex flex-wrap gap-x-4 gap-y-1 text-[12px]">
        {segments.map((s) => (
          <li key={s.key} className="flex items-center gap-1.5">
            <span aria-hidden className={cx('size-2 rounded-sm', strengths[s.strength])} />
            <span className="vc-muted">{s.label}</span>
            <span className="font-medium">{s.value}</span>
          </li>
        ))}
      </ul>
    </div>
  )
}

export function HeroStat({ label, value }: { label: ReactNode; value: ReactNode }) {
  return (
    <div>
      <div className="vc-muted text-[11.5px]">{label}</div>
      <div className="text-[17px] font-semibold">{value}</div>
    </div>
  )
}

export function HeroChooser<T extends string>({
  value,
  onChange,
  options,
  label,
}: {
  value: T
  onChange: (v: T) => void
  options: Array<{ value: T; label: string }>
  label: string
}) {
  return (
    <div role="radiogroup" aria-label={label} className="inline-flex gap-1 rounded-lg bg-white/15 p-0.5">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          onClick={() => onChange(o.value)}
          className={cx('h-7 rounded-md px-2.5 text-[12px] font-medium', o.value === value ? 'bg-white text-[#1d1d1f]' : 'text-white hover:bg-white/20')}
        >
          {o.label}
        </button>
      ))}
    </div>
  )
}
