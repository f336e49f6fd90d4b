import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../api/request.ts'
import type { CleanSnapshot } from '../api/tools.ts'
import { formatBytes } from '../lib/format.ts'
import { followClean, IDLE, outcomeOf, progressView, runCleanProgress, type ProgressState } from './clean_progress.ts'

const plan = { title: 'Cleaning caches', count: 3, bytes: 3000 }
const snap = (over: Partial<CleanSnapshot>): CleanSnapshot => ({
  active: true,
  title: 'Removing caches',
  current: '',
  done: 0,
  total: 0,
  bytes_done: 0,
  bytes_total: 0,
  started_at: 1,
  result: null,
  ...over,
})

function harness(poll: () => Promise<CleanSnapshot>) {
  const states: Array<{ at: number; state: ProgressState }> = []
  const t0 = Date.now()
  const deps = {
    poll: vi.fn(poll),
    sleep: (ms: number) => new Promise<void>((r) => setTimeout(r, ms)),
    now: () => Date.now(),
    publish: (state: ProgressState) => states.push({ at: Date.now() - t0, state }),
  }
  return { deps, states }
}

const later = <T,>(ms: number, v: T) => new Promise<T>((r) => setTimeout(() => r(v), ms))

describe('runCleanProgress', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('shows a quick clean-up for 900 ms, then "Done" for 550 ms, then hands back the result', async () => {
    const { deps, states } = harness(() => Promise.resolve(snap({ active: false })))
    const run = runCleanProgress('dev', plan, later(100, { removed: 3 }), deps)
    let result: unknown
    void run.result.then((r) => (result = r))
    await vi.advanceTimersByTimeAsync(899)
    expect(states.at(-1)?.state.finished).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(states.at(-1)).toEqual({ at: 900, state: { plan, snapshot: null, finished: true, outcome: outcomeOf({ removed: 3 }), hold: false } })
    await vi.advanceTimersByTimeAsync(549)
    expect(result).toBeUndefined()
    await vi.advanceTimersByTimeAsync(1)
    expect(result).toEqual({ removed: 3 })
    expect(states.at(-1)).toEqual({ at: 1450, state: IDLE })
  })

  it('polls every 250 ms after each answer, keeps only active snapshots, and ignores poll errors', async () => {
    let n = 0
    const { deps, states } = harness(() => {
      n++
      if (n === 2) return Promise.reject(new Error('hiccup'))
      return Promise.resolve(snap({ active: n !== 3, done: n, total: 5 }))
    })
    runCleanProgress('system', plan, new Promise(() => {}), deps)
    await vi.advanceTimersByTimeAsync(1000)
    expect(deps.poll).toHaveBeenCalledTimes(5) // at 0, 250, 500, 750, 1000
    expect(deps.poll).toHaveBeenCalledWith('system')
    const kept = states.map((s) => s.state.snapshot?.done).filter((d) => d !== undefined)
    expect(kept).toEqual([1, 4, 5])
  })

  it('drops a poll answer that arrives after the run finished', async () => {
    const { deps, states } = harness(() => later(1000, snap({ done: 9, total: 9 })))
    const run = runCleanProgress('apps', plan, later(100, 'ok'), deps)
    await vi.advanceTimersByTimeAsync(2000)
    await expect(run.result).resolves.toBe('ok')
    expect(states.some((s) => s.state.snapshot !== null)).toBe(false)
  })

  it('passes a refusal on and hides the modal at once', async () => {
    const { deps, states } = harness(() => Promise.resolve(snap({})))
    const run = runCleanProgress('xcode', plan, Promise.reject(new ApiError('a cleanup is already running', 409, {})), deps)
    await expect(run.result).rejects.toThrow('a cleanup is already running')
    expect(states.at(-1)?.state).toEqual(IDLE)
    expect(states.some((s) => s.state.finished)).toBe(false)
  })

  // The request's answer is lost (a dropped connection): the run ends with
  // the daemon's record of this run, never an earlier one, and stays up.
  it('ends a run whose answer was lost with the recorded result', async () => {
    const startedAt = Math.floor(Date.now() / 1000)
    const answer = { removed: 2, freed_bytes: 4096, errors: ['c: in use by python3, pid 7'] }
    let n = 0
    const { deps, states } = harness(() => {
      n++
      if (n <= 2) return Promise.resolve(snap({ active: false, started_at: startedAt - 600, result: { removed: 9 } }))
      if (n <= 4) return Promise.resolve(snap({ active: true, started_at: startedAt, done: 1, total: 3 }))
      return Promise.resolve(snap({ active: false, started_at: startedAt, result: answer }))
    })
    const run = runCleanProgress('dev', plan, later(100, 0).then(() => Promise.reject(new Error('Failed to fetch'))), deps)
    await vi.advanceTimersByTimeAsync(5000)
    await expect(run.result).resolves.toEqual(answer)
    const end = states.at(-1)!.state
    expect(end).toMatchObject({ finished: true, hold: true })
    expect(end.outcome).toEqual({ removed: 2, freed: 4096, pending: 0, reasons: ['c: in use by python3, pid 7'], recovered: true })
  })

  it('gives the failure back when the daemon never recorded the run', async () => {
    const { deps, states } = harness(() => Promise.reject(new Error('Failed to fetch')))
    const run = runCleanProgress('system', plan, Promise.reject(new Error('Failed to fetch')), deps)
    const failed = expect(run.result).rejects.toThrow('Failed to fetch')
    await vi.advanceTimersByTimeAsync(60000)
    await failed
    expect(states.at(-1)?.state).toEqual(IDLE)
  })

  it.each([
    ['everything removed', { removed: 3, freed_bytes: 10, errors: null }, false],
    ['nothing removed', { removed: 0, freed_bytes: 0, errors: null }, true],
    ['an item left', { removed: 2, freed_bytes: 10, errors: ['x: busy'] }, true],
    ['bytes still held by a program', { removed: 1, freed_bytes: 10, pending_bytes: 4 }, true],
  ])('after %s the end stays up until closed: %s', async (_what, answer, held) => {
    const { deps, states } = harness(() => Promise.resolve(snap({ active: false })))
    const run = runCleanProgress('dev', plan, later(10, answer), deps)
    await vi.advanceTimersByTimeAsync(2000)
    await expect(run.result).resolves.toEqual(answer)
    expect(states.at(-1)?.state.hold ?? false).toBe(held)
    if (!held) expect(states.at(-1)?.state).toEqual(IDLE)
  })
})

// A run found in the registry when the page loaded: no request of its own,
// only the daemon's snapshots and, at the end, its record.
describe('followClean', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const found = snap({ title: 'Cleaning up Docker', done: 1, total: 3, bytes_total: 300, started_at: 50 })

  it('follows the run through its unrecorded finish to the recorded result, and stays up', async () => {
    const answer = { removed: 3, freed_bytes: 300, errors: null }
    const seq = [snap({ started_at: 50, done: 2, total: 3 }), snap({ active: false, started_at: 50 }), snap({ active: false, started_at: 50, result: answer })]
    const { deps, states } = harness(() => Promise.resolve(seq.shift() ?? snap({ active: false, started_at: 50, result: answer })))
    const run = followClean('docker', found, deps)
    expect(states[0].state).toMatchObject({ plan: { title: 'Cleaning up Docker', count: 3, bytes: 300 }, snapshot: found, finished: false })
    await vi.advanceTimersByTimeAsync(2000)
    await expect(run.result).resolves.toEqual(answer)
    expect(states.map((s) => s.state.snapshot?.done)).toContain(2)
    const end = states.at(-1)!.state
    expect(end).toMatchObject({ finished: true, hold: true, outcome: { removed: 3, freed: 300, followed: true } })
    expect(progressView(end, formatBytes)).toMatchObject({ title: 'Done', line: '3 items removed', note: expect.stringMatching(/started before the page was opened/) })
  })

  it('shows an end that is already recorded at once', async () => {
    const { deps, states } = harness(() => Promise.reject(new Error('not asked')))
    const run = followClean('dev', snap({ active: false, started_at: 50, result: { removed: 0, skipped: [{ name: 'a', reason: 'now a link' }] } }), deps)
    await expect(run.result).resolves.toMatchObject({ removed: 0 })
    expect(deps.poll).not.toHaveBeenCalled()
    expect(progressView(states.at(-1)!.state, formatBytes)).toMatchObject({ title: 'Nothing removed', reasons: ['a: now a link'] })
  })

  it.each([
    ['a newer run of the kind replaced it', () => Promise.resolve(snap({ started_at: 51 }))],
    ['it finished but was never recorded', () => Promise.resolve(snap({ active: false, started_at: 50 }))],
    ['the daemon stopped answering', () => Promise.reject(new Error('Failed to fetch'))],
  ])('goes away without an end when %s', async (_what, poll) => {
    const { deps, states } = harness(poll)
    const run = followClean('dev', found, deps)
    await vi.advanceTimersByTimeAsync(60000)
    await expect(run.result).resolves.toBeNull()
    expect(states.at(-1)?.state).toEqual(IDLE)
  })
})

describe('outcomeOf', () => {
  it.each([
    ['a removal answer', { removed: 3, freed_bytes: 300, errors: null }, { removed: 3, freed: 300, pending: 0, reasons: [] }],
    ['errors as text', { removed: 0, freed_bytes: 0, errors: ['a: not in the latest scan'] }, { removed: 0, reasons: ['a: not in the latest scan'] }],
    [
      'skipped items with reasons first, then errors',
      { removed: 1, freed_bytes: 5, pending_bytes: 7, skipped: [{ path: '/p/.venv', reason: 'in use by python3, pid 4121' }, 'b: changed'], errors: ['c: denied'] },
      { removed: 1, freed: 5, pending: 7, reasons: ['/p/.venv: in use by python3, pid 4121', 'b: changed', 'c: denied'] },
    ],
    ['removed given as a list', { removed: ['/a', '/b'], freed_bytes: 1 }, { removed: 2 }],
  ])('%s', (_what, result, want) => expect(outcomeOf(result)).toMatchObject(want))
  it('reads nothing from a result that is not an object', () => expect(outcomeOf(null)).toBeNull())
})

describe('progressView', () => {
  const view = (state: ProgressState) => progressView(state, formatBytes)
  it.each([
    ['no snapshot yet', { plan, snapshot: null, finished: false, outcome: null, hold: false }, { line: 'Getting ready…', preparing: true, percent: 0, title: 'Cleaning caches' }],
    ['several items', { plan, snapshot: snap({ total: 5, done: 2, current: '/a/b' }), finished: false, outcome: null, hold: false }, { line: 'Deleting 3 of 5', below: '/a/b', percent: 40 }],
    ['one item', { plan, snapshot: snap({ total: 1, done: 0, current: 'Xcode DerivedData', bytes_total: 2048, bytes_done: 512 }), finished: false, outcome: null, hold: false }, { line: 'Xcode DerivedData', percent: 25, bytesLine: '512 B of 2.0 KB' }],
    ['finished without a result', { plan, snapshot: snap({ total: 5, done: 4, bytes_total: 5000, bytes_done: 10 }), finished: true, outcome: null, hold: false }, { title: 'Done', line: '5 items removed', percent: 100, below: 'Freed', bytesLine: '4.9 KB of 4.9 KB' }],
    // The end comes from the result, whatever the polls saw (here: nothing).
    ['ended: all removed', { plan, snapshot: null, finished: true, outcome: outcomeOf({ removed: 1, freed_bytes: 2048 }), hold: false }, { title: 'Done', line: '1 item removed', bytesLine: 'Freed 2.0 KB', reasons: [] }],
    [
      'ended: nothing removed, and why',
      { plan, snapshot: snap({ total: 0 }), finished: true, outcome: outcomeOf({ removed: 0, freed_bytes: 0, errors: ['app: quit the app first'] }), hold: true },
      { title: 'Nothing removed', line: 'Nothing was removed · 1 item left', below: 'Why nothing was removed:', bytesLine: 'Freed 0 B', reasons: ['app: quit the app first'] },
    ],
    [
      'ended: bytes a program still holds, and five items left',
      { plan, snapshot: null, finished: true, outcome: outcomeOf({ removed: 2, freed_bytes: 1048576, pending_bytes: 4194304, errors: ['a', 'b', 'c', 'd', 'e'] }), hold: true },
      { line: '2 items removed · 5 items left', bytesLine: 'Freed 1.0 MB; 4.0 MB more when the programs using it close', reasons: ['a', 'b', 'c'], more: 2 },
    ],
    [
      'ended from the record',
      { plan, snapshot: null, finished: true, outcome: outcomeOf({ removed: 1, freed_bytes: 1 }, true), hold: true },
      { below: 'Deleted files skip the Trash', note: 'The answer was lost on the way; this is what the clean-up recorded.' },
    ],
  ])('%s', (_what, state, want) => {
    expect(view(state)).toMatchObject(want)
  })
})
