// Counted nouns and short name lists, written the same way on every page.

// "3 folders", "1 folder"; the noun gets an "s" unless the count is 1.
export function plural(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? '' : 's'}`
}

// What a scan could not look into, as a page says it beside its totals:
// "3 folders could not be read · 1 other file system was not entered";
// empty when nothing was left out.
export function leftOut(unreadableFolders: number, mountsSkipped = 0): string {
  const parts: string[] = []
  if (unreadableFolders > 0) parts.push(`${plural(unreadableFolders, 'folder')} could not be read`)
  if (mountsSkipped > 0) {
    parts.push(`${plural(mountsSkipped, 'other file system')} ${mountsSkipped === 1 ? 'was' : 'were'} not entered`)
  }
  return parts.join(' · ')
}

// The first `shown` names joined with ", ", then " and N more": what a
// confirmation names before it deletes.
export function nameList(names: readonly string[], shown = 4): string {
  const head = names.slice(0, shown).join(', ')
  return names.length > shown ? `${head} and ${names.length - shown} more` : head
}

// The last element of a path.
export function baseName(path: string): string {
  const parts = path.split('/').filter(Boolean)
  return parts[parts.length - 1] ?? path
}

// What a failed call says to the user: the error's own words, else the
// caller's fallback (a thrown non-Error or an empty message says nothing).
export const errorText = (e: unknown, fallback: string): string =>
  e instanceof Error && e.message ? e.message : fallback
