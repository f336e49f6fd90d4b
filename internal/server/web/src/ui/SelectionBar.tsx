import { useEffect, type ReactNode } from 'react'
import { Button } from './Button.tsx'

export function selectionText(count: number, noun: string, bytesText?: string): string {
  const words = `${count} ${noun}${count === 1 ? '' : 's'} selected`
  return bytesText ? `${words} · ${bytesText}` : words
}

// Escape belongs to a text field or a dialog while the focus is there.
function escapeIsTaken(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false
  return target.matches('input, textarea, [contenteditable="true"]') || target.closest('[role="dialog"], [role="alertdialog"]') !== null
}

export function SelectionBar({
  count,
  noun,
  bytesText,
  onClear,
  children,
}: {
  count: number
  noun: string
  bytesText?: string
  onClear: () => void
  children?: ReactNode
}) {
  useEffect(() => {
    if (count <= 0) return
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !escapeIsTaken(e.target)) onClear()
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [count, onClear])
  if (count <= 0) return null
  return (
    <div className="anim-pop sticky bottom-4 z-30 mx-auto flex w-fit max-w-full flex-wrap items-center gap-2 rounded-2xl border border-line bg-surface-solid px-3 py-2 shadow-[var(--shadow-pop)]">
      <span className="px-1 text-[13px] font-medium text-fg">{selectionText(count, noun, bytesText)}</span>
      <Button variant="ghost" size="sm" title="Clear selection (Esc)" onClick={onClear}>
        Clear
      </Button>
      {children}
    </div>
  )
}
