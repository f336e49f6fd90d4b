import { describe, expect, it } from 'vitest'
import type { JunkCategory } from '../../api/system.ts'
import { excludeList, itemTicked, pageTotal, preselect, selectionSize, shownBytes, toggleItem } from './rules.ts'

const cat = (id: string, bytes: number, over: Partial<JunkCategory> = {}): JunkCategory => ({
  id,
  title: id,
  description: '',
  kind: 'safe',
  selected: true,
  auto: false,
  bytes,
  count: 2,
  items: [
    { path: `/${id}/a`, name: 'a', bytes: 30, modified: 0 },
    { path: `/${id}/b`, name: 'b', bytes: 70, modified: 0 },
  ],
  ...over,
})

const logs = cat('logs', 100)
const trash = cat('trash', -1)
const installers = cat('installers', 100, { selected: false, kind: 'review' })
const mail = cat('mail', 100, { permission: 'ask' })

describe('preselection', () => {
  it('takes what the daemon suggests, but nothing that waits for permission', () => {
    expect([...preselect([logs, trash, installers, mail])]).toEqual(['logs', 'trash'])
  })
})

describe('sizes', () => {
  it('counts an unmeasured category as nothing and marks the selection', () => {
    expect(shownBytes(trash, new Set())).toBe(0)
    expect(selectionSize([logs, trash], new Set(['logs', 'trash']), new Set(['/logs/a']))).toEqual({ bytes: 70, unmeasured: true })
    expect(selectionSize([logs, trash], new Set(['logs']), new Set())).toEqual({ bytes: 100, unmeasured: false })
    expect(pageTotal([logs, trash, installers])).toBe(200)
  })
})

describe('ticking items', () => {
  it('in a selected category, unticking keeps the item and sends it in exclude', () => {
    const c = toggleItem(logs, '/logs/a', { selected: new Set(['logs']), kept: new Set() })
    expect(itemTicked(logs, '/logs/a', c)).toBe(false)
    expect(itemTicked(logs, '/logs/b', c)).toBe(true)
    expect(excludeList([logs], c)).toEqual(['/logs/a'])
    const back = toggleItem(logs, '/logs/a', c)
    expect(excludeList([logs], back)).toEqual([])
  })

  it('in an unselected category, ticking one item cleans that item only', () => {
    const c = toggleItem(installers, '/installers/b', { selected: new Set(), kept: new Set() })
    expect(c.selected.has('installers')).toBe(true)
    expect(itemTicked(installers, '/installers/b', c)).toBe(true)
    expect(itemTicked(installers, '/installers/a', c)).toBe(false)
    expect(excludeList([installers], c)).toEqual(['/installers/a'])
  })

  it('sends no kept path of a category that is not being cleaned', () => {
    expect(excludeList([logs, installers], { selected: new Set(['logs']), kept: new Set(['/installers/a']) })).toEqual([])
  })
})
