import { beforeEach, describe, expect, it } from 'vitest'
import type { CleanSnapshot } from '../api/tools.ts'
import { forgetSeen, markSeen, markStarting, seenAt, worthPickingUp } from './clean_resume.ts'

const snap = (over: Partial<CleanSnapshot>): CleanSnapshot => ({
  active: false,
  title: '',
  current: '',
  done: 0,
  total: 0,
  bytes_done: 0,
  bytes_total: 0,
  started_at: 0,
  result: null,
  ...over,
})

describe('which clean-ups a loading page picks up', () => {
  it.each([
    ['a running one, seen or not', snap({ active: true, started_at: 7 }), undefined, true],
    ['an ended one this tab was following', snap({ started_at: 7, result: { removed: 1 } }), { at: 7 }, true],
    ['one this tab followed that ended but is not yet recorded', snap({ started_at: 7 }), { at: 7 }, true],
    ['an ended one this tab never saw', snap({ started_at: 7, result: { removed: 1 } }), undefined, false],
    ['an ended one newer than the one this tab saw', snap({ started_at: 9, result: { removed: 1 } }), { at: 7 }, false],
    ['an ended one this tab asked for before it saw it run', snap({ started_at: 7, result: { removed: 1 } }), { from: 6 }, true],
    ['an ended one older than this tab\'s request', snap({ started_at: 5, result: { removed: 1 } }), { from: 6 }, false],
    ['a kind that never ran', snap({}), undefined, false],
  ])('%s', (_what, s, seen, want) => expect(worthPickingUp(s, seen)).toBe(want))
})

describe('the runs a tab saw', () => {
  const store = new Map<string, string>()
  beforeEach(() => {
    store.clear()
    globalThis.sessionStorage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    } as Storage
  })

  it('keeps one run per kind, the request second until the start is seen, until forgotten', () => {
    markStarting('dev', 5500)
    expect(seenAt('dev')).toEqual({ from: 4 })
    markSeen('dev', 5)
    markSeen('docker', 6)
    expect([seenAt('dev'), seenAt('docker')]).toEqual([{ at: 5 }, { at: 6 }])
    forgetSeen('dev')
    expect([seenAt('dev'), seenAt('docker')]).toEqual([undefined, { at: 6 }])
  })

  it('reads a damaged entry as nothing seen', () => {
    store.set('halvora.cleansSeen', '{not json')
    expect(seenAt('dev')).toBeUndefined()
    markSeen('dev', 3)
    expect(seenAt('dev')).toEqual({ at: 3 })
  })
})
