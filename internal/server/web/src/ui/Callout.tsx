import type { ReactNode } from 'react'
import { cx } from '../lib/format.ts'

const tones = {
  accent: 'border-accent/30 bg-accent-soft [&_.callout-icon]:text-accent',
  warn: 'border-warn/30 bg-warn-soft [&_.callout-icon]:text-warn',
  danger: 'border-danger/30 bg-danger-soft [&_.callout-icon]:text-danger',
}

export function Callout({
  tone = 'accent',
  icon,
  title,
  children,
  action,
}: {
  tone?: keyof typeof tones
  icon?: ReactNode
  title?: ReactNode
  children?: ReactNode
  action?: ReactNode
}) {
  return (
    <div className={cx('flex flex-col gap-3 rounded-xl border p-3.5 sm:flex-row sm:items-center', tones[tone])}>
      <div className="flex min-w-0 flex-1 gap-2.5">
        {icon ? <span className="callout-icon mt-0.5 shrink-0" aria-hidden>{icon}</span> : null}
        <div className="min-w-0 text-[12.5px] text-fg-2">
          {title ? <p className="font-semibold text-fg">{title}</p> : null}
          {children}
        </div>
      </div>
      {action ? <div className="shrink-0">{action}</div> : null}
    </div>
  )
}
