import { useEffect, useRef, useState } from 'react'
import { createPortal } from 'react-dom'
import { X } from 'lucide-react'
import { formatBytes } from '../lib/format.ts'
import { Button } from '../ui/Button.tsx'
import type { CelebrationData } from './celebration.ts'
import { launchConfetti } from './confetti.ts'
import { CountUpBytes } from './CountUp.tsx'
import { Medal } from './Medal.tsx'
import { equivalents, MILESTONES, milestoneProgress } from './milestones.ts'
import { prefersReducedMotion } from './motion.ts'
import { playChime } from './sound.ts'
import { thisOne, useWords, yours } from '../lib/platform_words.ts'

export function unlockedMilestone(data: CelebrationData): number | null {
  if (data.freedBefore === undefined) return null
  const before = milestoneProgress(data.freedBefore)
  const after = milestoneProgress(data.freedBefore + data.bytes)
  // Several at once: the highest is the one worth showing.
  return after.earned > before.earned ? after.earned - 1 : null
}

export function CelebrationDialog({ data, onClose }: { data: CelebrationData | null; onClose: () => void }) {
  return data ? <Open data={data} onClose={onClose} /> : null
}

function Open({ data, onClose }: { data: CelebrationData; onClose: () => void }) {
  const words = useWords()
  const canvas = useRef<HTMLCanvasElement>(null)
  const done = useRef<HTMLButtonElement>(null)
  const [after, setAfter] = useState(false)

  useEffect(() => {
    done.current?.focus()
    const stop = canvas.current && !prefersReducedMotion() ? launchConfetti(canvas.current) : () => {}
    const timers = [setTimeout(playChime, 250), setTimeout(() => setAfter(true), 650), setTimeout(onClose, 10_000)]
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' || e.key === 'Enter') {
        e.preventDefault()
        onClose()
      }
    }
    window.addEventListener('keydown', onKey)
    return () => {
      stop()
      timers.forEach(clearTimeout)
      window.removeEventListener('keydown', onKey)
    }
  }, [onClose])

  const unlocked = unlockedMilestone(data)
  const heading = unlocked !== null ? `Milestone unlocked: ${MILESTONES[unlocked].name}` : data.title || 'All done'
  const newTotal = (data.freedBefore ?? 0) + data.bytes
  const progress = milestoneProgress(newTotal)
  const hasDisk = data.diskFree !== undefined && data.diskTotal !== undefined && data.diskTotal > 0
  const freeBefore = data.diskFree ?? 0
  const total = data.diskTotal ?? 1
  return createPortal(
    <div className="anim-fade fixed inset-0 z-[60] flex items-center justify-center bg-black/35 p-4 backdrop-blur-sm" onClick={onClose}>
      <canvas ref={canvas} aria-hidden className="pointer-events-none fixed inset-0" />
      <div
        role="dialog"
        aria-modal="true"
        aria-label={data.title || 'Space freed'}
        className="anim-sheet relative w-full max-w-[440px] rounded-[22px] bg-surface-solid p-6 text-center shadow-[var(--shadow-pop)]"
        onClick={(e) => e.stopPropagation()}
      >
        <button type="button" aria-label="Close" title="Close" onClick={onClose} className="absolute top-3 right-3 rounded-lg p-1 text-muted hover:bg-hover hover:text-fg">
          <X size={16} aria-hidden />
        </button>
        <div className="mx-auto mb-3 flex justify-center">
          {unlocked !== null ? (
            <div className="anim-medal">
              <Medal index={unlocked} earned size={72} />
            </div>
          ) : (
            <svg width={64} height={64} viewBox="0 0 64 64" aria-hidden>
              <circle className="anim-scale-in" cx={32} cy={32} r={29} fill="var(--ok-soft)" />
              <path className="anim-draw" d="M20 33 L28 41 L44 24" fill="none" stroke="var(--cat-freed)" strokeWidth={4.5} strokeLinecap="round" strokeLinejoin="round" />
            </svg>
          )}
        </div>
        <h2 className="text-[15px] font-semibold text-fg">{heading}</h2>
        <CountUpBytes bytes={data.bytes} start={0} className="font-rounded mt-1 block text-[56px] leading-tight font-semibold text-grad-save" unitClassName="text-[24px]" />
        <p className="text-[13px] text-fg-2">{data.subtitle || `freed on ${yours(words)}.`}</p>
        <ul className="mt-4 grid grid-cols-3 gap-2">
          {equivalents(data.bytes).map((e, i) => (
            <li key={e.label} className="anim-fade-up rounded-xl bg-surface-2 px-2 py-2" style={{ animationDelay: `${0.35 + 0.08 * i}s` }}>
              <div className="text-[15px] font-semibold text-fg">{e.value}</div>
              <div className="text-[11px] text-muted">{e.label}</div>
            </li>
          ))}
        </ul>
        {hasDisk ? (
          <div className="mt-4 text-left">
            <div className="flex justify-between text-[12px]">
              <span className="text-fg-2">Available on {thisOne(words)}</span>
              <span className="font-medium text-ok">+{formatBytes(data.bytes)}</span>
            </div>
            <div className="text-[12px] text-muted">{`${formatBytes(freeBefore)} → ${formatBytes(freeBefore + data.bytes)}`}</div>
            <div className="mt-1.5 flex h-2 overflow-hidden rounded-full bg-hover">
              <div className="h-full bg-cat-other" style={{ width: `${Math.min(100, (freeBefore / total) * 100)}%` }} />
              <div
                className="h-full bg-cat-freed transition-[width] duration-[1200ms]"
                style={{ width: after ? `${Math.max(0, Math.min(100, ((freeBefore + data.bytes) / total) * 100) - Math.min(100, (freeBefore / total) * 100))}%` : '0%' }}
              />
            </div>
          </div>
        ) : null}
        {data.freedBefore !== undefined ? (
          <p className="mt-3 text-[12px] text-muted">
            {`${formatBytes(newTotal)} freed in total`}
            {progress.earned < MILESTONES.length ? ` · ${formatBytes(Math.max(0, progress.next - newTotal))} to the next milestone` : ''}
          </p>
        ) : null}
        <Button ref={done} variant="primary" className="mt-5 w-full" onClick={onClose}>
          Done
        </Button>
      </div>
    </div>,
    document.body,
  )
}
