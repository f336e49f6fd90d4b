// The System Junk page's rules apart from React: the preselection, the
// sizes with unmeasured categories, and what ticking an item means.
import type { JunkCategory } from '../../api/system.ts'

export const SHOWN_ITEMS = 60

// What the daemon suggests, leaving out categories that still wait for
// the user's permission: nothing in them can be cleaned yet.
export function preselect(categories: readonly JunkCategory[]): Set<string> {
  return new Set(categories.filter((c) => c.selected && !c.permission).map((c) => c.id))
}

export function keptBytes(c: JunkCategory, kept: ReadonlySet<string>): number {
  return c.items.reduce((s, it) => s + (kept.has(it.path) ? it.bytes : 0), 0)
}

// A category of unknown size (bytes below 0) counts as 0.
export function shownBytes(c: JunkCategory, kept: ReadonlySet<string>): number {
  return c.bytes < 0 ? 0 : Math.max(0, c.bytes - keptBytes(c, kept))
}

export interface SelectionSize {
  bytes: number
  unmeasured: boolean
}

export function selectionSize(categories: readonly JunkCategory[], selected: ReadonlySet<string>, kept: ReadonlySet<string>): SelectionSize {
  let bytes = 0
  let unmeasured = false
  for (const c of categories) {
    if (!selected.has(c.id)) continue
    bytes += shownBytes(c, kept)
    if (c.bytes < 0) unmeasured = true
  }
  return { bytes, unmeasured }
}

export const pageTotal = (categories: readonly JunkCategory[]): number => categories.reduce((s, c) => s + (c.bytes > 0 ? c.bytes : 0), 0)

export interface Choice {
  selected: Set<string>
  kept: Set<string>
}

// An item's box is ticked when its category is selected and the item is
// not kept. In a selected category a click keeps or releases the item. In
// an unselected one the click means "clean this one": the category is
// selected with every other listed item kept, so the ticked item is the
// only one of them that goes.
export function toggleItem(c: JunkCategory, path: string, choice: Choice): Choice {
  const selected = new Set(choice.selected)
  const kept = new Set(choice.kept)
  if (selected.has(c.id)) {
    if (kept.has(path)) kept.delete(path)
    else kept.add(path)
  } else {
    selected.add(c.id)
    for (const it of c.items) if (it.path !== path) kept.add(it.path)
    kept.delete(path)
  }
  return { selected, kept }
}

export const itemTicked = (c: JunkCategory, path: string, choice: Choice): boolean => choice.selected.has(c.id) && !choice.kept.has(path)

// The paths sent as `exclude`: kept items of the selected categories only.
export function excludeList(categories: readonly JunkCategory[], choice: Choice): string[] {
  const out: string[] = []
  for (const c of categories) if (choice.selected.has(c.id)) for (const it of c.items) if (choice.kept.has(it.path)) out.push(it.path)
  return out
}
