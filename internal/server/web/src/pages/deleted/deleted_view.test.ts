import { describe, expect, it } from 'vitest'
import type { DeletedFile } from '../../api/index.ts'
import { DAY, daysLeftText, folderPart, purgeSummary, toggleId } from './deleted_view.ts'

describe('days left', () => {
  const now = 1_000 * DAY
  it.each([
    [0, '30 days left'],
    [2 * DAY, '28 days left'],
    [28.5 * DAY, '2 days left'],
    [29 * DAY, 'last day'],
    [29.5 * DAY, 'last day'],
    [45 * DAY, 'last day'],
  ])('deleted %i s ago', (ago, want) => expect(daysLeftText(30, now - ago, now)).toBe(want))
})

describe('entries', () => {
  it('cuts the name off the path and keeps the final slash', () => {
    expect(folderPart('/Docs/a.txt', 'a.txt')).toBe('/Docs/')
    expect(folderPart('/a.txt', 'a.txt')).toBe('/')
    expect(folderPart('a.txt', 'a.txt')).toBe('/')
  })
  it('keeps the selection in the order chosen', () => {
    let sel: number[] = []
    for (const id of [7, 3, 9, 3, 1]) sel = toggleId(sel, id)
    expect(sel).toEqual([7, 9, 1])
  })
  it('names what a purge takes: four names, then a count, and the bytes', () => {
    const f = (id: number, name: string, size: number): DeletedFile => ({ id, name, size, path: `/${name}`, mtime: 0, deleted_at: 0, in_cloud: true })
    const files = [f(1, 'a', 1024), f(2, 'b', 1024), f(3, 'c', 1024), f(4, 'd', 1024), f(5, 'e', 1024), f(6, 'g', 1024)]
    expect(purgeSummary(files, [6, 1, 2, 3, 4])).toBe('g, a, b, c and 1 more (5.0 KB)')
    expect(purgeSummary(files, [2])).toBe('b (1.0 KB)')
  })
})
