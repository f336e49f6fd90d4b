import type { ReactNode } from 'react'
import { cx } from '../lib/format.ts'

export type TileTone = 'accent' | 'ok' | 'cloud' | 'warn' | 'muted' | 'dev' | 'apps' | 'cache' | 'files' | 'freed'

// ok and freed share the freed colour, cloud and files the files colour,
// warn and dev the developer colour.
const tones: Record<TileTone, string> = {
  accent: 'bg-accent-soft text-accent',
  ok: 'bg-cat-freed/15 text-cat-freed',
  freed: 'bg-cat-freed/15 text-cat-freed',
  cloud: 'bg-cat-files/15 text-cat-files',
  files: 'bg-cat-files/15 text-cat-files',
  warn: 'bg-cat-dev/15 text-cat-dev',
  dev: 'bg-cat-dev/15 text-cat-dev',
  apps: 'bg-cat-apps/15 text-cat-apps',
  cache: 'bg-cat-cache/15 text-cat-cache',
  muted: 'bg-hover text-muted',
}

export function IconTile({ tone = 'accent', size = 'md', children }: { tone?: TileTone; size?: 'sm' | 'md'; children: ReactNode }) {
  return (
    <span
      aria-hidden
      className={cx('inline-flex shrink-0 items-center justify-center rounded-lg', size === 'sm' ? 'size-7' : 'size-8', tones[tone])}
    >
      {children}
    </span>
  )
}
