import type { ButtonHTMLAttributes, ReactNode, Ref } from 'react'
import { LoaderCircle } from 'lucide-react'
import { cx } from '../lib/format.ts'

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'soft' | 'hero' | 'heroPrimary'

const variants: Record<ButtonVariant, string> = {
  primary: 'btn-shine text-accent-fg',
  secondary: 'bg-surface-solid border border-line-strong text-fg hover:bg-hover',
  ghost: 'text-fg-2 hover:bg-hover',
  danger: 'bg-danger text-white hover:opacity-90',
  soft: 'bg-accent-soft text-accent hover:opacity-90',
  // Darkening rather than lightening what lies under white text keeps it
  // legible over the lightest point of every card's gradient.
  hero: 'bg-black/35 text-white hover:bg-black/45 backdrop-blur',
  heroPrimary: 'bg-white text-[#1d1d1f] hover:bg-white/90',
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant
  size?: 'sm' | 'md'
  loading?: boolean
  icon?: ReactNode
  ref?: Ref<HTMLButtonElement>
}

export function Button({ variant = 'secondary', size = 'md', loading, icon, children, disabled, className, type = 'button', ...rest }: ButtonProps) {
  return (
    <button
      type={type}
      {...rest}
      disabled={disabled || loading}
      className={cx(
        'inline-flex shrink-0 items-center justify-center gap-1.5 rounded-lg font-medium whitespace-nowrap transition-colors disabled:opacity-45',
        size === 'sm' ? 'h-7 px-2.5 text-[12px]' : 'h-8 px-3 text-[13px]',
        variants[variant],
        className,
      )}
    >
      {loading ? <LoaderCircle size={14} className="animate-spin" aria-hidden /> : icon}
      {children}
    </button>
  )
}
