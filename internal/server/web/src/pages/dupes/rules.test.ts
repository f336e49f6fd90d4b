import { describe, expect, it } from 'vitest'
import type { DupeGroup } from '../../api/tools.ts'
import { canAdd, filterCounts, groupBox, keepName, moreToShow, preselect, searchedFolders, selectionBytes, toggleGroup, whereShown } from './rules.ts'

const file = (path: string, cloud = false) => ({ path, name: path.split('/').pop() ?? path, folder: '~', modified: 0, ...(cloud ? { cloud } : {}) })
const group = (id: string, paths: string[], opts: { cloud?: string; keep?: string; kind?: string; bytes?: number } = {}): DupeGroup => ({
  id,
  bytes: opts.bytes ?? 10,
  kind: opts.kind ?? 'other',
  files: [...paths.map((p) => file(p)), ...(opts.cloud ? [file(opts.cloud, true)] : [])],
  keep: opts.keep ?? paths[0],
  wasted: 0,
  in_drive: Boolean(opts.cloud),
})

const pair = group('p', ['/a', '/b'])
const triple = group('t', ['/x', '/y', '/z'], { keep: '/y' })
const withCloud = group('c', ['/l'], { cloud: '/Halvora/l' })

describe('the preselection', () => {
  it('takes every local copy but the keep, and never a cloud copy', () => {
    expect([...preselect([pair, triple, withCloud])].sort()).toEqual(['/b', '/x', '/z'])
  })
})

describe('the last local copy always stays', () => {
  it.each([
    ['the other of a preselected pair', pair, ['/b'], '/a', false],
    ['either of an unselected pair', pair, [], '/a', true],
    ['a copy already selected (to unselect)', pair, ['/a', '/b'], '/b', true],
    ['the second of three', triple, ['/x'], '/z', true],
    ['the last of three', triple, ['/x', '/z'], '/y', false],
    ['the only local copy beside a drive copy', withCloud, [], '/l', true],
  ])('%s: %s', (_what, g, sel, path, ok) => {
    expect(canAdd(g, new Set(sel), path)).toBe(ok)
  })

  it('after unticking the selected copy of a pair, the other can be ticked', () => {
    const sel = new Set(['/b'])
    sel.delete('/b')
    expect(canAdd(pair, sel, '/a')).toBe(true)
  })
})

describe('the group box', () => {
  it.each([
    ['nothing selected', triple, [], { selected: 0, checked: false, mixed: false }],
    ['one of the two extras', triple, ['/x'], { selected: 1, checked: true, mixed: true }],
    ['both extras', triple, ['/x', '/z'], { selected: 2, checked: true, mixed: false }],
    ['the drive copy lets the only local copy go', withCloud, ['/l'], { selected: 1, checked: true, mixed: false }],
  ])('%s', (_what, g, sel, box) => {
    expect(groupBox(g, new Set(sel))).toEqual(box)
  })

  it('unselects the whole group when any copy is selected, else selects all but the keep', () => {
    expect([...toggleGroup(triple, new Set(['/x', '/other']))]).toEqual(['/other'])
    expect([...toggleGroup(triple, new Set())].sort()).toEqual(['/x', '/z'])
  })
})

describe('sizes, names, filters and paging', () => {
  it('counts each selected copy at its group size', () => {
    const big = group('b', ['/m', '/n', '/o'], { bytes: 1000 })
    expect(selectionBytes([pair, big], new Set(['/b', '/n', '/o', '/gone']))).toBe(2010)
  })

  it('names the keep, or the first file when the keep is not among them', () => {
    expect(keepName(triple)).toBe('y')
    expect(keepName({ ...triple, keep: '/elsewhere' })).toBe('x')
  })

  it('counts the groups of each filter class', () => {
    const gs = [group('1', ['/1'], { kind: 'image' }), group('2', ['/2'], { kind: 'video' }), group('3', ['/3'], { kind: 'installer' }), group('4', ['/4'], { kind: 'weird' })]
    expect(filterCounts(gs)).toEqual({ all: 4, media: 2, documents: 0, archives: 1, other: 1 })
  })

  it.each([
    [400, 150, 150],
    [400, 300, 100],
    [400, 450, 0],
    [150, 150, 0],
  ])('%s groups with %s shown offer %s more', (total, shown, more) => {
    expect(moreToShow(total, shown)).toBe(more)
  })
})

describe('where a copy is shown', () => {
  it.each([
    ['~/Pictures', 'a.jpg', '~/Pictures/a.jpg'],
    ['~', 'a.jpg', '~/a.jpg'],
    ['Halvora/', 'vacation.mp4', 'Halvora/vacation.mp4'],
    ['Halvora/Trips', 'vacation.mp4', 'Halvora/Trips/vacation.mp4'],
  ])('%j and %j read %j', (folder, name, shown) => {
    expect(whereShown({ folder, name })).toBe(shown)
  })
})

describe('the folders named above the list', () => {
  it.each([
    [['/home/ana/Dokumente', '/home/ana/Downloads/Browser', '/home/ana/Movies'], 'Dokumente, Browser and Movies'],
    [['/home/ana/Schreibtisch/'], 'Schreibtisch'],
    [null, 'Downloads, Documents, Desktop, Pictures, Movies and Music'],
    [[], 'Downloads, Documents, Desktop, Pictures, Movies and Music'],
  ])('%j reads %s', (roots, want) => {
    expect(searchedFolders(roots)).toBe(want)
  })
})
