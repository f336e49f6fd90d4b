import type { ReactNode } from 'react'

export function EmptyState({ icon, title, body, action }: { icon?: ReactNode; title: ReactNode; body?: ReactNode; action?: ReactNode }) {
  return (
    <div className="anim-fade-up flex flex-col items-center gap-2 px-6 py-12 text-center">
      {icon ? <div className="text-muted" aria-hidden>{icon}</div> : null}
      <h3 className="text-[14px] font-semibold text-fg">{title}</h3>
      {body ? <p className="max-w-md text-[12.5px] text-muted">{body}</p> : null}
      {action ? <div className="mt-2">{action}</div> : null}
    </div>
  )
}
