// What the Startup Items page says about a list of background items, kept
// apart from React so the words and counts are checked on their own.
import type { PlatformWords, StartupItem } from '../../api/index.ts'
import { NEUTRAL_WORDS, thisOne } from '../../lib/platform_words.ts'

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

export function removeBody(item: StartupItem, words: PlatformWords = NEUTRAL_WORDS): string {
  const program = item.program ? `(${item.program}) ` : ''
  const tail = item.admin ? '; macOS will ask for your password because it’s installed for every user.' : '.'
  return `The program it starts ${program}is no longer on ${thisOne(words)}, so it can’t do anything. This deletes its settings file${tail}`
}

// What the page says about the items it lists and where the system keeps
// the rest: launchd's on a Mac; autostart entries and systemd units here.
export function startupNote(words: PlatformWords): string {
  return words.computer === 'Mac'
    ? 'Apple’s own items aren’t listed. Apps you open at login are under Login Items Settings.'
    : 'Autostart entries and systemd user units. Turning one off changes only your own settings; items locked for every user are the administrator’s.'
}

export const settingsLabel = (words: PlatformWords): string =>
  words.computer === 'Mac' ? 'Login Items Settings…' : 'Open Autostart Folder…'

// A locked item: Halvora's own agent is needed; others are the system's.
export const lockedLabel = (item: StartupItem): string => (item.locked === 'Halvora’s own service' ? 'Needed' : 'Locked')

// A dismissed administrator prompt is the user's own choice, not a failure.
export function failureText(e: unknown, fallback: string): string | null {
  const message = e instanceof Error ? e.message : ''
  if (message === 'cancelled') return null
  return message || fallback
}
