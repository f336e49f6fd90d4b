import { cx } from '../lib/format.ts'

export function progressWidth(value: number): number {
  return Math.min(100, Math.max(2, Number.isFinite(value) ? value : 0))
}

export function ProgressBar({ value, tone = 'accent', label }: { value: number; tone?: 'accent' | 'ok'; label?: string }) {
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(Math.min(100, Math.max(0, value)))}
      className="h-1.5 w-full overflow-hidden rounded-full bg-hover"
    >
      <div
        className={cx('h-full rounded-full transition-[width] duration-500', tone === 'ok' ? 'bg-cat-freed' : 'bg-accent')}
        style={{ width: `${progressWidth(value)}%` }}
      />
    </div>
  )
}
