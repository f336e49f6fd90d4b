import { Check, Minus } from 'lucide-react'
import { cx } from '../lib/format.ts'

export function Checkbox({
  checked,
  indeterminate,
  onChange,
  label,
}: {
  checked: boolean
  indeterminate?: boolean
  onChange: (checked: boolean) => void
  label: string
}) {
  const on = checked || indeterminate
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={indeterminate ? 'mixed' : checked}
      aria-label={label}
      title={label}
      // A click on the box must not also act on the row it sits in.
      onClick={(e) => {
        e.stopPropagation()
        onChange(!checked)
      }}
      className={cx(
        'inline-flex size-4 shrink-0 items-center justify-center rounded-[5px] border transition-colors',
        on ? 'border-accent bg-accent-fill text-accent-fg' : 'border-line-strong bg-surface-solid',
      )}
    >
      {indeterminate ? <Minus size={12} strokeWidth={3} aria-hidden /> : checked ? <Check size={12} strokeWidth={3} aria-hidden /> : null}
    </button>
  )
}
