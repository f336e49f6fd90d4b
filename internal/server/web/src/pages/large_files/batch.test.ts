import { describe, expect, it } from 'vitest'
import type { MacCandidate } from '../../api/index.ts'
import { batchLine, batchPercent, etaText, narrow, placeText, type BatchProgress } from './batch.ts'

const MB = 1024 * 1024
const run = (p: Partial<BatchProgress>): BatchProgress => ({
  active: true, currentIndex: 2, totalFiles: 3, fileProgress: 40, fileBytes: 100 * MB,
  completedBytes: 100 * MB, totalBytes: 300 * MB, speedBps: 0, etaSeconds: 0, ...p,
})

describe('batch percentage', () => {
  it.each([
    ['no batch', null, 0],
    ['file 2 of 3 at 40 %', run({}), 47],
    ['no byte total: the file’s own progress', run({ totalBytes: 0, fileProgress: 63 }), 63],
    ['all bytes counted while still running', run({ completedBytes: 300 * MB, fileProgress: 100 }), 99],
    ['finished', run({ active: false, completedBytes: 10 }), 100],
  ])('%s', (_name, p, want) => expect(batchPercent(p)).toBe(want))
})

describe('progress line', () => {
  it.each([
    [59, '59s'], [60, '1 min'], [61, '2 min'], [600, '10 min'],
  ])('eta %i s reads %s', (s, want) => expect(etaText(s)).toBe(want))

  it('adds speed and time left only while running with a speed', () => {
    expect(batchLine(run({}))).toBe('File 2 of 3 · 100 MB of 300 MB')
    expect(batchLine(run({ speedBps: 2 * MB, etaSeconds: 61 }))).toBe('File 2 of 3 · 100 MB of 300 MB · 2.0 MB/s · 2 min left')
    expect(batchLine(run({ speedBps: 2 * MB }))).toBe('File 2 of 3 · 100 MB of 300 MB · 2.0 MB/s')
    expect(batchLine(run({ active: false, speedBps: 2 * MB, etaSeconds: 5 }))).toBe('File 2 of 3 · 100 MB of 300 MB')
  })
})

const cand = (name: string, folder: string, size: number, rel = name): MacCandidate => ({
  path: `/h/${folder}/${rel}`, rel_path: rel, folder_name: folder, name, size, atime: 0, mtime: 0, age_days: 0,
})

describe('selection across the folder filter', () => {
  const all = [cand('a', 'Downloads', 9), cand('b', 'Documents', 8), cand('c', 'Downloads', 7)]
  it('keeps paths outside the filter but counts only the rows shown', () => {
    const sel = new Set([all[0].path, all[1].path])
    const d = narrow(all, 'Downloads', sel)
    expect(d.shown.map((c) => c.name)).toEqual(['a', 'c'])
    expect(d.selected.map((c) => c.name)).toEqual(['a'])
    expect(d.selectedBytes).toBe(9)
    expect(d.allSelected).toBe(false)
    expect(narrow(all, 'Documents', sel).allSelected).toBe(true)
    expect(narrow(all, null, sel).selectedBytes).toBe(17)
  })
  it('offers at most the ten largest shown', () => {
    const many = Array.from({ length: 12 }, (_, i) => cand(`f${i}`, 'Desktop', 100 - i))
    const d = narrow(many, null, new Set())
    expect(d.topTen).toHaveLength(10)
    expect(d.topTenBytes).toBe(many.slice(0, 10).reduce((a, c) => a + c.size, 0))
    expect(narrow([], null, new Set()).allSelected).toBe(false)
  })
  it('names the folders below the watched one', () => {
    expect(placeText(cand('x.mov', 'Movies', 1, 'trips/2024/x.mov'))).toBe('Movies / trips / 2024')
    expect(placeText(cand('x.mov', 'Movies', 1))).toBe('Movies')
  })
})
