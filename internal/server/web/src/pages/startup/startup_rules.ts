// What the Startup Items page says about a list of background items, kept
// apart from React so the words and counts are checked on their own.
import type { StartupItem } from '../../api/index.ts'

export type StartupFilter = 'all' | 'running' | 'leftover'

export interface StartupCounts {
  leftover: number
  running: number
  off: number
  admin: number
}

export function startupCounts(items: readonly StartupItem[]): StartupCounts {
  return {
    leftover: items.filter((i) => i.missing).length,
    running: items.filter((i) => i.running).length,
    off: items.filter((i) => !i.enabled).length,
    admin: items.filter((i) => i.admin).length,
  }
}

export function filterItems(items: readonly StartupItem[], filter: StartupFilter): StartupItem[] {
  if (filter === 'running') return items.filter((i) => i.running)
  if (filter === 'leftover') return items.filter((i) => i.missing)
  return [...items]
}

const SCOPES: Record<string, string> = {
  user: 'For you',
  global: 'For every user',
  system: 'System-wide, runs as administrator',
}

export const scopeText = (scope: string): string => SCOPES[scope] ?? scope

// The line under an item's name.
export function itemDetail(item: StartupItem): string {
  const last = item.missing && item.program ? `${item.program} is gone` : item.label
  return `${item.when} · ${scopeText(item.scope)} · ${last}`
}

export function toggleToast(item: StartupItem, enable: boolean): string {
  return enable ? `${item.name} can start again` : `${item.name} is turned off and won’t start again`
}

export function removeBody(item: StartupItem): string {
  const program = item.program ? `(${item.program}) ` : ''
  const tail = item.admin ? '; macOS will ask for your password because it’s installed for every user.' : '.'
  return `The program it starts ${program}is no longer on this Mac, so it can’t do anything. This deletes its settings file${tail}`
}

// A dismissed administrator prompt is the user's own choice, not a failure.
export function failureText(e: unknown, fallback: string): string | null {
  const message = e instanceof Error ? e.message : ''
  if (message === 'cancelled') return null
  return message || fallback
}
