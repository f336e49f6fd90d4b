// The dashboard's pages: their ids, the sidebar's sections, the header
// texts, and which page a location names.
import type { PlatformWords } from '../api/index.ts'
import { NEUTRAL_WORDS, inFileManager, thisOne, yours } from '../lib/platform_words.ts'

export const PAGE_IDS = [
  'overview', 'space', 'drive', 'deleted', 'mac', 'system', 'dupes', 'dev', 'apps', 'startup', 'autopilot', 'activity', 'rules', 'setup',
] as const

export type PageId = (typeof PAGE_IDS)[number]

export const isPageId = (s: string): s is PageId => (PAGE_IDS as readonly string[]).includes(s)

export const SIDEBAR: ReadonlyArray<{ title?: string; items: ReadonlyArray<{ id: PageId; label: string }> }> = [
  { items: [{ id: 'overview', label: 'Overview' }, { id: 'space', label: 'Space Map' }] },
  {
    title: 'Free Up Space',
    items: [
      { id: 'system', label: 'System Junk' },
      { id: 'mac', label: 'Large Files' },
      { id: 'dupes', label: 'Duplicates' },
      { id: 'dev', label: 'Developer' },
      { id: 'apps', label: 'Applications' },
    ],
  },
  { title: 'Keep Tidy', items: [{ id: 'autopilot', label: 'Autopilot' }, { id: 'startup', label: 'Startup Items' }] },
  {
    title: 'Cloud Drive',
    items: [
      { id: 'drive', label: 'Files' },
      { id: 'deleted', label: 'Recently Deleted' },
      { id: 'activity', label: 'Activity' },
    ],
  },
  { title: 'Settings', items: [{ id: 'rules', label: 'Tiering Rules' }, { id: 'setup', label: 'Setup' }] },
]

export function headers(w: PlatformWords): Record<PageId, { title: string; subtitle: string }> {
  return {
    overview: { title: 'Overview', subtitle: `How ${yours(w)}’s storage is used, and the quickest ways to get space back.` },
    space: { title: 'Space Map', subtitle: `Everything on ${yours(w)}, drawn to size. Click a block to look inside.` },
    deleted: { title: 'Recently Deleted', subtitle: 'Files deleted from your drive in the last 30 days. Put any of them back in one click.' },
    startup: { title: 'Startup Items', subtitle: `Everything that starts with ${yours(w)} or runs in the background, with a switch for each.` },
    autopilot: { title: 'Autopilot', subtitle: 'Rules that keep Downloads, screenshots and installers from piling up, and make room before you run out.' },
    dupes: { title: 'Duplicates', subtitle: 'Identical copies of the same file in your folders, and files you already have in your Drive.' },
    drive: { title: 'Files', subtitle: `Everything in your Halvora volume, on ${thisOne(w)} or in the cloud.` },
    mac: { title: 'Large Files', subtitle: 'Move big files you haven’t opened in a while from Documents, Downloads and Desktop to the cloud.' },
    dev: { title: 'Developer', subtitle: 'Build output, dependency folders and tool caches that rebuild themselves.' },
    system: { title: 'System Junk', subtitle: `Logs, caches, temporary files and leftovers ${yours(w)} doesn’t need.` },
    apps: { title: 'Applications', subtitle: 'Apps you no longer use and the caches they leave behind.' },
    activity: { title: 'Activity', subtitle: 'Uploads, offloads, cleanups and downloads as they happen.' },
    rules: { title: 'Tiering Rules', subtitle: 'Decide when files move to the cloud and what is never touched.' },
    setup: { title: 'Setup', subtitle: `Connect your cloud storage and mount the drive ${inFileManager(w)}.` },
  }
}

export const HEADERS = headers(NEUTRAL_WORDS)

// The hash's first segment, else "?tab=" (the sign-in callback returns to
// "/?tab=setup"), else the overview.
export function pageFromLocation(hash: string, search: string): PageId {
  const first = hash.replace(/^#/, '').split('/')[0]
  if (isPageId(first)) return first
  const tab = new URLSearchParams(search).get('tab') ?? ''
  return isPageId(tab) ? tab : 'overview'
}

export function subTabFromHash(hash: string, ids: readonly string[], fallback: string): string {
  const second = hash.replace(/^#/, '').split('/')[1] ?? ''
  return ids.includes(second) ? second : fallback
}
