// The offload batch as the Large Files page shows it: its percentage, the
// line under the stage message, and what the scan's list narrows to.
import { formatBytes } from '../../lib/format.ts'
import type { MacCandidate } from '../../api/index.ts'

export interface BatchProgress {
  active: boolean
  currentIndex: number
  totalFiles: number
  fileProgress: number
  fileBytes: number
  completedBytes: number
  totalBytes: number
  speedBps: number
  etaSeconds: number
}

// A running batch never reads 100 %: the last file's bytes are counted
// before the link to it is in place.
export function batchPercent(p: BatchProgress | null | undefined): number {
  if (!p) return 0
  if (!p.active) return 100
  if (p.totalBytes <= 0) return p.fileProgress
  return Math.min(99, Math.round(((p.completedBytes + (p.fileBytes * p.fileProgress) / 100) * 100) / p.totalBytes))
}

export function etaText(seconds: number): string {
  return seconds < 60 ? `${seconds}s` : `${Math.ceil(seconds / 60)} min`
}

export function batchLine(p: BatchProgress): string {
  let line = `File ${p.currentIndex} of ${p.totalFiles} · ${formatBytes(p.completedBytes)} of ${formatBytes(p.totalBytes)}`
  if (p.active && p.speedBps > 0) {
    line += ` · ${formatBytes(p.speedBps)}/s`
    if (p.etaSeconds > 0) line += ` · ${etaText(p.etaSeconds)} left`
  }
  return line
}

export const plural = (n: number, noun: string) => `${n} ${noun}${n === 1 ? '' : 's'}`

export interface Shown {
  shown: MacCandidate[]
  selected: MacCandidate[]
  selectedBytes: number
  allSelected: boolean
  topTen: MacCandidate[]
  topTenBytes: number
}

// The selection survives a change of folder filter; only the rows shown
// count toward the bar, the header box and "Offload largest".
export function narrow(candidates: readonly MacCandidate[], filter: string | null, selection: ReadonlySet<string>): Shown {
  const shown = filter === null ? [...candidates] : candidates.filter((c) => c.folder_name === filter)
  const selected = shown.filter((c) => selection.has(c.path))
  const topTen = shown.slice(0, 10)
  const sum = (list: MacCandidate[]) => list.reduce((a, c) => a + c.size, 0)
  return {
    shown,
    selected,
    selectedBytes: sum(selected),
    allSelected: shown.length > 0 && selected.length === shown.length,
    topTen,
    topTenBytes: sum(topTen),
  }
}

// The folders of a candidate's place below its watched folder.
export function placeText(c: Pick<MacCandidate, 'folder_name' | 'rel_path'>): string {
  const parts = c.rel_path.split('/')
  return parts.length > 1 ? `${c.folder_name} / ${parts.slice(0, -1).join(' / ')}` : c.folder_name
}
