import { CircleAlert, CircleCheck, Info, X } from 'lucide-react'
import { cx } from '../lib/format.ts'

export interface Toast {
  id: number
  kind: 'error' | 'success' | 'info'
  message: string
}

export function ToastStack({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: number) => void }) {
  return (
    <div aria-live="polite" className="pointer-events-none fixed right-4 bottom-4 z-50 flex w-[calc(100%-2rem)] max-w-[380px] flex-col gap-2">
      {toasts.map((t) => {
        const Icon = t.kind === 'error' ? CircleAlert : t.kind === 'success' ? CircleCheck : Info
        return (
          <div
            key={t.id}
            role={t.kind === 'error' ? 'alert' : 'status'}
            className="anim-pop pointer-events-auto flex items-start gap-2.5 rounded-xl border border-line bg-surface-solid p-3 shadow-[var(--shadow-pop)]"
          >
            <Icon
              size={16}
              aria-hidden
              className={cx('mt-0.5 shrink-0', t.kind === 'error' ? 'text-danger' : t.kind === 'success' ? 'text-ok' : 'text-accent')}
            />
            <p className="min-w-0 flex-1 text-[13px] break-words text-fg">{t.message}</p>
            <button
              type="button"
              aria-label="Dismiss"
              title="Dismiss"
              onClick={() => onDismiss(t.id)}
              className="shrink-0 rounded-md p-0.5 text-muted hover:bg-hover hover:text-fg"
            >
              <X size={14} aria-hidden />
            </button>
          </div>
        )
      })}
    </div>
  )
}
