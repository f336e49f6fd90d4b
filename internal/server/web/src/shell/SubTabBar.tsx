import { createContext, useContext, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react'
import { createPortal } from 'react-dom'
import { cx } from '../lib/format.ts'

export interface SubTab {
  id: string
  label: string
  icon?: ReactNode
  count?: ReactNode
  highlight?: boolean
}

export function SubTabBar({ tabs, value, onChange, label }: { tabs: SubTab[]; value: string; onChange: (id: string) => void; label: string }) {
  const bar = useRef<HTMLDivElement>(null)
  const [thumb, setThumb] = useState({ left: 0, width: 0 })
  const [animate, setAnimate] = useState(false)

  useLayoutEffect(() => {
    const measure = () => {
      const el = bar.current?.querySelector<HTMLElement>(`#tab-${CSS.escape(value)}`)
      if (el) setThumb({ left: el.offsetLeft, width: el.offsetWidth })
    }
    measure()
    const ro = new ResizeObserver(measure)
    if (bar.current) ro.observe(bar.current)
    return () => ro.disconnect()
  }, [value, tabs])
  useLayoutEffect(() => {
    const t = setTimeout(() => setAnimate(true), 50)
    return () => clearTimeout(t)
  }, [])

  const choose = (id: string) => {
    const from = tabs.findIndex((t) => t.id === value)
    const to = tabs.findIndex((t) => t.id === id)
    document.documentElement.dataset.tabDir = to < from ? 'back' : 'fwd'
    onChange(id)
    const el = bar.current?.querySelector<HTMLElement>(`#tab-${CSS.escape(id)}`)
    el?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' })
    el?.focus()
  }
  const onKey = (e: KeyboardEvent) => {
    const i = tabs.findIndex((t) => t.id === value)
    const n = tabs.length
    const to = e.key === 'ArrowRight' ? (i + 1) % n : e.key === 'ArrowLeft' ? (i - 1 + n) % n : e.key === 'Home' ? 0 : e.key === 'End' ? n - 1 : -1
    if (to < 0) return
    e.preventDefault()
    choose(tabs[to].id)
  }

  return (
    <div ref={bar} role="tablist" aria-label={label} onKeyDown={onKey} className="no-scrollbar relative flex max-w-full overflow-x-auto rounded-lg bg-hover p-0.5">
      <span
        aria-hidden
        className="tab-thumb absolute top-0.5 bottom-0.5 rounded-md shadow-sm"
        style={{ left: thumb.left, width: thumb.width, transition: animate ? 'left 450ms cubic-bezier(0.34, 1.32, 0.5, 1), width 450ms cubic-bezier(0.34, 1.32, 0.5, 1)' : 'none' }}
      />
      {tabs.map((t) => {
        const selected = t.id === value
        return (
          <button
            key={t.id}
            id={`tab-${t.id}`}
            type="button"
            role="tab"
            aria-selected={selected}
            aria-controls={`panel-${t.id}`}
            tabIndex={selected ? 0 : -1}
            onClick={() => choose(t.id)}
            className={cx('relative z-10 inline-flex h-7 items-center gap-1.5 rounded-md px-2.5 text-[12.5px] font-medium whitespace-nowrap', selected ? 'text-fg' : 'text-muted hover:text-fg')}
          >
            {t.icon}
            {t.label}
            {t.count !== undefined && t.count !== '' ? (
              <span className={cx('rounded-full px-1.5 text-[11px]', t.highlight ? 'bg-accent-fill text-accent-fg' : 'bg-hover text-fg-2')}>{t.count}</span>
            ) : null}
          </button>
        )
      })}
    </div>
  )
}

export const HeaderSlotContext = createContext<HTMLElement | null>(null)

export function HeaderTabs(props: { tabs: SubTab[]; value: string; onChange: (id: string) => void; label: string }) {
  const slot = useContext(HeaderSlotContext)
  return slot ? createPortal(<SubTabBar {...props} />, slot) : null
}

export function TabPanel({ id, children }: { id: string; children: ReactNode }) {
  return (
    <div key={id} id={`panel-${id}`} role="tabpanel" aria-labelledby={`tab-${id}`} className="anim-tab">
      {children}
    </div>
  )
}
