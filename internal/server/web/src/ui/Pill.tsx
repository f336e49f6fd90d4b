import type { ReactNode } from 'react'
import { cx } from '../lib/format.ts'

export type PillTone = 'neutral' | 'accent' | 'ok' | 'warn' | 'danger' | 'cloud'

const tones: Record<PillTone, string> = {
  neutral: 'bg-hover text-fg-2',
  accent: 'bg-accent-soft text-accent',
  ok: 'bg-ok-soft text-ok',
  warn: 'bg-warn-soft text-warn',
  danger: 'bg-danger-soft text-danger',
  cloud: 'bg-cloud-soft text-cloud',
}

export function Pill({ tone = 'neutral', dot, pulse, children }: { tone?: PillTone; dot?: boolean; pulse?: boolean; children: ReactNode }) {
  return (
    <span className={cx('inline-flex items-center gap-1.5 rounded-full px-2 py-0.5 text-[11.5px] font-medium', tones[tone])}>
      {dot ? (
        <span aria-hidden className="relative inline-flex size-1.5">
          {pulse ? <span className="absolute inline-flex size-full animate-ping rounded-full bg-current opacity-60" /> : null}
          <span className="relative inline-flex size-1.5 rounded-full bg-current" />
        </span>
      ) : null}
      {children}
    </span>
  )
}
