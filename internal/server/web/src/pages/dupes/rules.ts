// What the duplicates page may select: the preselection, the rule that one
// local copy of a file always stays, the group box, and the sizes.
import type { DupeFile, DupeGroup } from '../../api/tools.ts'

export type DupeFilter = 'all' | 'media' | 'documents' | 'archives' | 'other'

export const KIND_FILTER: Record<string, Exclude<DupeFilter, 'all'>> = {
  image: 'media',
  video: 'media',
  audio: 'media',
  document: 'documents',
  archive: 'archives',
  installer: 'archives',
}

export const filterOf = (g: DupeGroup): Exclude<DupeFilter, 'all'> => KIND_FILTER[g.kind] ?? 'other'

// Where a copy is, as the user reads it: "~/Pictures/a.jpg", and for the
// drive's copy at its top "Halvora/a.jpg", never a doubled slash.
export const whereShown = (f: Pick<DupeFile, 'folder' | 'name'>): string =>
  f.folder.endsWith('/') ? `${f.folder}${f.name}` : `${f.folder}/${f.name}`

// The folders the scan looks through, named as the user named them (a home
// whose documents are "Dokumente"): each root's last element, in the
// answer's order, "Downloads, Documents and Music"; the usual names before
// the first answer.
export function searchedFolders(roots: readonly string[] | null | undefined): string {
  const names = (roots ?? []).map((r) => r.replace(/\/+$/, '').split('/').pop() ?? '').filter((n) => n !== '')
  const shown = names.length > 0 ? names : ['Downloads', 'Documents', 'Desktop', 'Pictures', 'Movies', 'Music']
  return shown.length === 1 ? shown[0] : `${shown.slice(0, -1).join(', ')} and ${shown[shown.length - 1]}`
}

export const locals = (g: DupeGroup): DupeFile[] => g.files.filter((f) => !f.cloud)
export const hasCloud = (g: DupeGroup): boolean => g.files.some((f) => f.cloud)

// Every local copy but the one the daemon would keep.
export function preselect(groups: readonly DupeGroup[]): Set<string> {
  const out = new Set<string>()
  for (const g of groups) for (const f of locals(g)) if (f.path !== g.keep) out.add(f.path)
  return out
}

// Adding a copy is refused when it would leave no local copy unselected,
// unless the drive holds one. Unselecting is always allowed.
export function canAdd(g: DupeGroup, selected: ReadonlySet<string>, path: string): boolean {
  if (selected.has(path) || hasCloud(g)) return true
  return locals(g).some((f) => f.path !== path && !selected.has(f.path))
}

export interface GroupBox {
  selected: number
  checked: boolean
  mixed: boolean
}

export function groupBox(g: DupeGroup, selected: ReadonlySet<string>): GroupBox {
  const n = locals(g).filter((f) => selected.has(f.path)).length
  const most = locals(g).length - (hasCloud(g) ? 0 : 1)
  return { selected: n, checked: n > 0, mixed: n > 0 && n < most }
}

// The group box: any selected copy unselects the group, else every local
// copy but the keep is selected.
export function toggleGroup(g: DupeGroup, selected: ReadonlySet<string>): Set<string> {
  const next = new Set(selected)
  if (g.files.some((f) => next.has(f.path))) for (const f of g.files) next.delete(f.path)
  else for (const f of locals(g)) if (f.path !== g.keep) next.add(f.path)
  return next
}

export function selectionBytes(groups: readonly DupeGroup[], selected: ReadonlySet<string>): number {
  let sum = 0
  for (const g of groups) for (const f of g.files) if (selected.has(f.path)) sum += g.bytes
  return sum
}

export function keepName(g: DupeGroup): string {
  return (g.files.find((f) => f.path === g.keep) ?? g.files[0])?.name ?? ''
}

export function filterCounts(groups: readonly DupeGroup[]): Record<DupeFilter, number> {
  const counts: Record<DupeFilter, number> = { all: groups.length, media: 0, documents: 0, archives: 0, other: 0 }
  for (const g of groups) counts[filterOf(g)]++
  return counts
}

export const PAGE = 150

// The button under a cut list: how many the next press shows, 0 for none.
export const moreToShow = (total: number, shown: number): number => Math.max(0, Math.min(PAGE, total - shown))
