import { describe, expect, it } from 'vitest'
import type { DevHistoryItem, DevItem, RebuildJob } from '../../api/dev.ts'
import type { DevToolCategory } from '../../api/tools.ts'
import {
  categoryBox,
  cleanedCount,
  DAY,
  daysPhrase,
  groupButton,
  groupHistory,
  initialToolSelection,
  isIdle,
  rebuildCardLeft,
  rowState,
  timeUntil,
  toggleCategory,
} from './rules.ts'

describe('the days phrase', () => {
  it.each([
    [7, '1 week'],
    [14, '2 weeks'],
    [30, '30 days'],
    [45, '45 days'],
    [56, '8 weeks'],
    [60, '2 months'],
    [63, '63 days'], // a multiple of 7 from 60 on is written in days
    [90, '3 months'],
    [180, '6 months'],
    [365, '1 year'],
    [730, '2 years'],
    [200, '200 days'],
  ])('%s days reads "%s"', (n, text) => {
    expect(daysPhrase(n)).toBe(text)
  })
})

describe('the time-until phrase', () => {
  const now = 1_000_000
  it.each([
    [-5, 'in a moment'],
    [60, 'in a moment'],
    [61, 'in 1 min'],
    [3599, 'in 60 min'],
    [3600, 'in 1 h'],
    [5 * 3600 + 1799, 'in 5 h'],
    [DAY, 'in 1 days'],
    [2.6 * DAY, 'in 3 days'],
  ])('%s seconds ahead reads "%s"', (u, text) => {
    expect(timeUntil(now + u, now)).toBe(text)
  })
})

describe('idle build folders', () => {
  const now = 2_000_000_000
  const item = (kind: string, ago: number | null): DevItem => ({
    path: '/p/node_modules',
    name: 'node_modules',
    kind,
    project: 'p',
    bytes: 1,
    rebuild: 'npm install',
    ...(ago === null ? {} : { last_used: now - ago * DAY }),
  })
  it.each([
    ['a build folder 120 days old at 90', item('artifact', 120), 90, true],
    ['the same folder at 180', item('artifact', 120), 180, false],
    ['exactly at the threshold', item('artifact', 90), 90, false],
    ['a build folder without a time', item('artifact', null), 7, false],
    ['a cache, however old', item('cache', 1000), 7, false],
  ])('%s', (_what, it_, days, idle) => {
    expect(isIdle(it_, days, now)).toBe(idle)
  })
})

const row = (over: Partial<DevHistoryItem>): DevHistoryItem => ({
  id: 1,
  path: '/p/node_modules',
  kind: 'artifact',
  name: 'node_modules',
  project: 'p',
  project_path: '/p',
  rel_path: 'node_modules',
  bytes: 10,
  cleaned_at: 100,
  restored_at: 0,
  restore_cmd: 'npm install',
  present: false,
  can_run: true,
  ...over,
})
const job = (active: boolean, tasks: Array<[number, string]>): RebuildJob => ({
  active,
  tasks: tasks.map(([id, status]) => ({ id, project: 'p', rel_path: 'x', cmd: 'npm install', status: status as 'queued' })),
  current: 0,
  log: [],
  started_at: 1,
})

describe('cleaned history', () => {
  const rows = [
    row({ id: 1, cleaned_at: 100 }),
    row({ id: 2, path: '/p/dist', rel_path: 'dist', cleaned_at: 300, bytes: 5 }),
    row({ id: 3, kind: 'cache', path: '/c/npm', project: 'npm', project_path: '', cleaned_at: 900 }),
    row({ id: 4, kind: 'cache', path: '/c/npm', project: 'npm', project_path: '', cleaned_at: 500 }),
    row({ id: 5, project: 'q', project_path: '/q', path: '/q/target', cleaned_at: 200 }),
    row({ id: 6, project: 'r', project_path: '', path: '/r/build', cleaned_at: 50 }),
  ]

  it('groups by project (a cache by its path), projects first, latest first', () => {
    const gs = groupHistory(rows)
    expect(gs.map((g) => [g.key, g.rows.length, g.bytes, g.cleanedAt])).toEqual([
      ['/p', 2, 15, 300],
      ['/q', 1, 10, 200],
      ['/r/build', 1, 10, 50],
      ['cache:/c/npm', 2, 20, 900],
    ])
    expect(gs[3].path).toBe('/c/npm')
  })

  it('counts distinct projects for the tab badge', () => {
    expect(cleanedCount(rows)).toBe(4)
  })

  it.each([
    ['a running task', row({}), job(true, [[1, 'running']]), 'running'],
    ['a queued task', row({}), job(true, [[1, 'queued']]), 'queued'],
    ['present again', row({ present: true }), null, 'back'],
    ['present, in a finished job', row({ present: true }), job(false, [[1, 'running']]), 'back'],
    ['an error from the last try', row({ last_error: 'exit 1' }), null, 'failed'],
    ['just deleted', row({}), null, 'deleted'],
  ])('a row %s is %s', (_what, r, j, state) => {
    expect(rowState(r, j)).toBe(state)
  })

  it.each([
    ['a row in the active job', [row({})], job(true, [[1, 'queued']]), 'Installing'],
    ['a runnable row', [row({}), row({ id: 2, present: true })], null, 'Reinstall'],
    ['every row back (one without a command)', [row({ present: true }), row({ id: 2, present: true, can_run: false, restore_cmd: '' })], null, 'Done'],
    ['nothing to run, not all back', [row({ can_run: false })], null, 'Auto'],
  ])('the group button with %s', (_what, rs, j, label) => {
    const g = groupHistory(rs)[0]
    expect(groupButton(g, j)).toBe(label)
  })

  it('keeps the reinstall card 600 s after the job ended', () => {
    const done = { ...job(false, [[1, 'ok']]), finished_at: 1000 }
    expect(rebuildCardLeft(done, 1000 + 599)).toBe(1)
    expect(rebuildCardLeft(done, 1000 + 600)).toBeNull()
    expect(rebuildCardLeft(job(true, [[1, 'running']]), 5)).toBe(Infinity)
    expect(rebuildCardLeft({ ...done, tasks: [] }, 1000)).toBeNull()
  })
})

describe('the tool panel selection', () => {
  const cat: DevToolCategory = {
    id: 'images',
    title: 'Images',
    description: '',
    review: false,
    selected: true,
    bytes: 30,
    count: 3,
    items: [
      { id: 'a', name: 'a', bytes: 10, selected: true },
      { id: 'b', name: 'b', bytes: 10, selected: true, blocked: 'used by a container' },
      { id: 'c', name: 'c', bytes: 10, selected: false },
    ],
  }
  it('preselects what the daemon suggests, never a blocked item', () => {
    expect([...initialToolSelection({ tool: 'docker', available: true, categories: [cat], total: 30, scanned_at: 0 })]).toEqual(['a'])
  })
  it('selects every unblocked item, then clears them', () => {
    const all = toggleCategory(cat, new Set(['a']))
    expect([...all].sort()).toEqual(['a', 'c'])
    expect(categoryBox(cat, all)).toEqual({ checked: true, mixed: false })
    expect([...toggleCategory(cat, all)]).toEqual([])
    expect(categoryBox(cat, new Set(['a']))).toEqual({ checked: true, mixed: true })
  })
})
