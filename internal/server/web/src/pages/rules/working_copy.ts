// The Tiering Rules page's working copy: the ten settings it edits, in one
// fixed order, so two copies compare by their JSON text.
import type { Settings } from '../../api/index.ts'

export const RULE_KEYS = [
  'stale_days',
  'cache_cap_gb',
  'min_free_disk_percent',
  'block_spotlight',
  'block_quicklook',
  'gdrive_root_folder',
  'auto_offload_mac_folders',
  'min_offload_size_mb',
  'watched_folders',
  'exclude_patterns',
] as const

export interface Rules {
  stale_days: number
  cache_cap_gb: number
  min_free_disk_percent: number
  block_spotlight: boolean
  block_quicklook: boolean
  gdrive_root_folder: string
  auto_offload_mac_folders: boolean
  min_offload_size_mb: number
  watched_folders: string[]
  exclude_patterns: string[]
}

export function normaliseRules(c: Partial<Settings>): Rules {
  return {
    stale_days: c.stale_days ?? 0,
    cache_cap_gb: c.cache_cap_gb ?? 0,
    min_free_disk_percent: c.min_free_disk_percent ?? 0,
    block_spotlight: c.block_spotlight ?? false,
    block_quicklook: c.block_quicklook ?? false,
    gdrive_root_folder: c.gdrive_root_folder || 'Halvora',
    auto_offload_mac_folders: c.auto_offload_mac_folders === true,
    min_offload_size_mb: c.min_offload_size_mb || 5,
    watched_folders: c.watched_folders ?? [],
    exclude_patterns: c.exclude_patterns ?? [],
  }
}

export function isDirty(copy: Rules | null, config: Partial<Settings> | null | undefined): boolean {
  if (!copy || !config) return false
  return JSON.stringify(copy) !== JSON.stringify(normaliseRules(config))
}

// A chip list takes a trimmed, non-empty text once.
export function addChip(items: readonly string[], text: string): string[] | null {
  const t = text.trim()
  if (!t || items.includes(t)) return null
  return [...items, t]
}

export function sliderFill(value: number, min: number, max: number): string {
  return `${((value - min) / (max - min)) * 100}%`
}
