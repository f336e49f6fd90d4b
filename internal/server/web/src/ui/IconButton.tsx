import type { ButtonHTMLAttributes } from 'react'
import { cx } from '../lib/format.ts'

export interface IconButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  label: string
  tone?: 'default' | 'danger' | 'active'
}

const tones = {
  default: 'text-muted hover:bg-hover hover:text-fg',
  danger: 'text-muted hover:bg-danger-soft hover:text-danger',
  active: 'bg-accent-soft text-accent',
}

export function IconButton({ label, tone = 'default', children, className, type = 'button', ...rest }: IconButtonProps) {
  return (
    <button
      type={type}
      aria-label={label}
      title={label}
      {...rest}
      className={cx('inline-flex size-7 items-center justify-center rounded-lg transition-colors disabled:opacity-45', tones[tone], className)}
    >
      {children}
    </button>
  )
}
