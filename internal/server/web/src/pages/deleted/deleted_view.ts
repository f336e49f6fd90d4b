// Texts and numbers of the Recently Deleted page that do not need React.
import { formatBytes } from '../../lib/format.ts'
import type { DeletedFile } from '../../api/index.ts'

export const DAY = 86_400

export function daysLeft(keepDays: number, deletedAt: number, nowSec: number): number {
  return Math.max(0, Math.ceil(keepDays - (nowSec - deletedAt) / DAY))
}

export function daysLeftText(keepDays: number, deletedAt: number, nowSec: number): string {
  const d = daysLeft(keepDays, deletedAt, nowSec)
  return d <= 1 ? 'last day' : `${d} days left`
}

// The path without the name, keeping its final "/".
export function folderPart(path: string, name: string): string {
  const rest = path.endsWith(name) ? path.slice(0, path.length - name.length) : path
  return rest || '/'
}

// Toggling keeps the order the ids were chosen in: restores happen in it.
export function toggleId(selection: readonly number[], id: number): number[] {
  return selection.includes(id) ? selection.filter((x) => x !== id) : [...selection, id]
}

// What a purge takes away, named before it is confirmed.
export function purgeSummary(files: readonly DeletedFile[], ids: readonly number[]): string {
  const chosen = ids.map((id) => files.find((f) => f.id === id)).filter((f): f is DeletedFile => f !== undefined)
  const names = chosen.slice(0, 4).map((f) => f.name)
  const more = chosen.length - names.length
  const bytes = chosen.reduce((a, f) => a + f.size, 0)
  return `${names.join(', ')}${more > 0 ? ` and ${more} more` : ''} (${formatBytes(bytes)})`
}
