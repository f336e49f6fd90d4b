import type { ReactNode } from 'react'
import { cx } from '../lib/format.ts'
import { IconTile, type TileTone } from './IconTile.tsx'

export function Card({ children, className }: { children: ReactNode; className?: string }) {
  return <section className={cx('card', className)}>{children}</section>
}

export interface CardHeaderProps {
  icon?: ReactNode
  tone?: TileTone
  title: ReactNode
  subtitle?: ReactNode
  actions?: ReactNode
}

export function CardHeader({ icon, tone, title, subtitle, actions }: CardHeaderProps) {
  return (
    <div className="flex flex-wrap items-center gap-3 px-4 pt-4 pb-3">
      {icon ? <IconTile tone={tone}>{icon}</IconTile> : null}
      <div className="min-w-0 flex-1">
        <h2 className="text-[14px] font-semibold text-fg">{title}</h2>
        {subtitle ? <p className="text-[12.5px] text-muted">{subtitle}</p> : null}
      </div>
      {actions ? <div className="flex flex-wrap items-center gap-2">{actions}</div> : null}
    </div>
  )
}
