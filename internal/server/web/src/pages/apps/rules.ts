// The Applications page's rules, apart from React: the stored threshold,
// which apps count as unused, the icon's letter tile and the uninstall
// confirmation's words.
import type { AppRecord } from '../../api/apps.ts'
import type { PlatformWords } from '../../api/index.ts'
import { onMac } from '../../lib/platform_words.ts'
import { nameList, plural } from '../../lib/words.ts'

export const DAY = 86_400
export const DAYS_KEY = 'hv-app-days'
export const DAY_CHOICES = [30, 90, 180, 365] as const

// A missing, zero or unreadable value means the default; any other stored
// number is the user's own choice and is used as it stands.
export function readDays(stored: string | null): number {
  const n = stored === null ? NaN : Number(stored)
  return Number.isFinite(n) && n !== 0 ? n : 90
}

export const hasUsage = (a: AppRecord): boolean => a.last_used > 0

// An app with no usage record is never unused: nothing says it is idle.
export const isUnused = (a: AppRecord, days: number, now: number): boolean => hasUsage(a) && now - a.last_used > days * DAY

export const isBlocked = (a: AppRecord): boolean => Boolean(a.blocked)

export const appBytes = (a: AppRecord): number => a.bytes + a.data_bytes

export const fadeDelay = (i: number): number => Math.min(i * 60, 600)

export const GRADIENTS = [
  'from-violet-500 to-blue-500',
  'from-emerald-500 to-cyan-500',
  'from-amber-500 to-rose-500',
  'from-sky-500 to-indigo-500',
  'from-fuchsia-500 to-violet-500',
] as const

export function letterTile(name: string): { letter: string; gradient: number } {
  const code = name.length > 0 ? name.charCodeAt(0) : 0
  return { letter: name.charAt(0).toUpperCase(), gradient: (code + name.length) % GRADIENTS.length }
}

export const dayChoiceLabel = (d: number): string => (d === 365 ? '1 year' : `${d} days`)

export function selectedAppBytes(apps: readonly AppRecord[], withData: boolean): number {
  return apps.reduce((sum, a) => sum + a.bytes + (withData ? a.data_bytes : 0), 0)
}

export function uninstallBody(apps: readonly AppRecord[]): string {
  let text = `${nameList(apps.map((a) => a.name))} will be deleted permanently, without going through the Trash.`
  if (apps.some((a) => a.app_store)) text += ' App Store apps can be re-downloaded for free.'
  return `${text} Prefer to keep a copy? Use the cloud button to archive instead.`
}

export function adminNote(apps: readonly AppRecord[], words: PlatformWords): string {
  const n = apps.filter((a) => a.needs_admin).length
  if (n === 0) return ''
  const them = n === 1 ? 'it' : 'them'
  const how = onMac(words)
    ? `macOS will ask for your password once to delete ${them}.`
    : `There is no password prompt here: deleting ${them} needs Halvora running as root.`
  return `${n} of these ${n === 1 ? 'was' : 'were'} installed by an administrator. ${how}`
}

// The hint beside an app an administrator installed.
export const adminHint = (words: PlatformWords): string =>
  onMac(words) ? 'macOS will ask for an administrator password to delete it' : 'Deleting it needs Halvora running as root'

// The tabs of places only a Mac keeps (~/Library's caches and leftovers).
export const MAC_ONLY_TABS: readonly string[] = ['caches', 'leftovers']

export function usageLine(a: AppRecord, now: number, ago: (t: number) => string): string {
  return hasUsage(a) ? (now - a.last_used < DAY ? 'Used today' : `Last used ${ago(a.last_used)}`) : `No recorded use · installed ${ago(a.installed)}`
}

export const LEFTOVER_KINDS: Record<string, string> = {
  settings: 'Settings',
  support: 'Support files',
  cache: 'Cache',
  state: 'Saved window state',
  web: 'Website data',
  logs: 'Logs',
  agent: 'Background item (program missing)',
}

export const leftoverKind = (k: string): string => LEFTOVER_KINDS[k] ?? k

export const appNameOfArchive = (originPath: string): string => {
  const last = originPath.split('/').filter(Boolean).pop() ?? originPath
  return last.replace(/\.app$/, '')
}

export { plural }
