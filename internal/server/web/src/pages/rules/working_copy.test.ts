import { describe, expect, it } from 'vitest'
import type { Settings } from '../../api/index.ts'
import { addChip, isDirty, normaliseRules, RULE_KEYS, sliderFill } from './working_copy.ts'

const stored: Partial<Settings> = {
  mount_path: '/m', cache_dir: '/c', debounce_seconds: 3, // not rules: left out of the copy
  stale_days: 30, cache_cap_gb: 50, min_free_disk_percent: 15, block_spotlight: true, block_quicklook: false,
  gdrive_root_folder: '', auto_offload_mac_folders: false, min_offload_size_mb: 0, watched_folders: null, exclude_patterns: ['node_modules'],
}

describe('working copy', () => {
  it('holds exactly the ten keys in a fixed order, with the defaults filled in', () => {
    const r = normaliseRules(stored)
    expect(Object.keys(r)).toEqual([...RULE_KEYS])
    expect(r.gdrive_root_folder).toBe('Halvora')
    expect(r.min_offload_size_mb).toBe(5)
    expect(r.watched_folders).toEqual([])
    // The order of the stored keys does not matter.
    const shuffled = Object.fromEntries(Object.entries(stored).reverse()) as Partial<Settings>
    expect(JSON.stringify(normaliseRules(shuffled))).toBe(JSON.stringify(r))
  })

  it('is dirty only while its text differs from the stored settings', () => {
    const copy = normaliseRules(stored)
    expect(isDirty(copy, stored)).toBe(false)
    const moved = { ...copy, stale_days: 31 }
    expect(isDirty(moved, stored)).toBe(true)
    expect(isDirty({ ...moved, stale_days: 30 }, stored)).toBe(false)
    expect(isDirty({ ...copy, watched_folders: ['~/Movies'] }, stored)).toBe(true)
    expect(isDirty(null, stored)).toBe(false)
    expect(isDirty(copy, null)).toBe(false)
  })

  it('adds a chip only when it is new and not blank', () => {
    expect(addChip(['~/A'], '  ~/B ')).toEqual(['~/A', '~/B'])
    expect(addChip(['~/A'], '~/A')).toBeNull()
    expect(addChip(['~/A'], '   ')).toBeNull()
  })

  it('fills a slider from its minimum', () => {
    expect(sliderFill(5, 5, 40)).toBe('0%')
    expect(sliderFill(40, 5, 40)).toBe('100%')
    expect(sliderFill(90.5, 1, 180)).toBe('50%')
  })
})
