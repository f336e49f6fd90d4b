// Until the Activity page is built, its placeholder lists what the shell
// already receives: the newest live events and the logged activity.
import type { ActivityEntry, LiveEvent } from '../api/index.ts'
import { homeTilde, timeAgo } from '../lib/format.ts'

export function LiveList({ events, history }: { events: LiveEvent[]; history: ActivityEntry[] }) {
  const rows = [
    ...events.map((e, i) => ({ key: `live-${i}`, type: e.type, message: e.message ?? '', path: e.path ?? '', when: e.timestamp ?? 0 })),
    ...history.map((h) => ({ key: `log-${h.id}`, type: h.event_type, message: h.message, path: h.path, when: h.created_at })),
  ]
  if (rows.length === 0) return null
  return (
    <ul data-testid="event-list" className="divide-y divide-line border-t border-line text-[12.5px]">
      {rows.map((r) => (
        <li key={r.key} className="flex gap-3 px-4 py-2">
          <span className="w-24 shrink-0 font-mono text-[11.5px] text-muted">{r.type}</span>
          <span className="min-w-0 flex-1 break-words text-fg">{r.message}</span>
          {r.path ? <span className="max-w-[40%] truncate font-mono text-[11.5px] text-muted">{homeTilde(r.path)}</span> : null}
          <span className="shrink-0 text-[11.5px] text-muted">{r.when ? timeAgo(r.when) : ''}</span>
        </li>
      ))}
    </ul>
  )
}
