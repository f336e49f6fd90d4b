import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { CleanSnapshot } from '../api/tools.ts'
import { formatBytes } from '../lib/format.ts'
import { IDLE, progressView, runCleanProgress, type ProgressState } from './clean_progress.ts'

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
    expect(states.at(-1)).toEqual({ at: 900, state: { plan, snapshot: null, finished: true } })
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

  it('passes a failure on and hides the modal at once', async () => {
    const { deps, states } = harness(() => Promise.resolve(snap({})))
    const run = runCleanProgress('xcode', plan, Promise.reject(new Error('a cleanup is already running')), deps)
    await expect(run.result).rejects.toThrow('a cleanup is already running')
    expect(states.at(-1)?.state).toEqual(IDLE)
    expect(states.some((s) => s.state.finished)).toBe(false)
  })
})

describe('progressView', () => {
  const view = (state: ProgressState) => progressView(state, formatBytes)
  it.each([
    ['no snapshot yet', { plan, snapshot: null, finished: false }, { line: 'Getting ready…', preparing: true, percent: 0, title: 'Cleaning caches' }],
    ['several items', { plan, snapshot: snap({ total: 5, done: 2, current: '/a/b' }), finished: false }, { line: 'Deleting 3 of 5', below: '/a/b', percent: 40 }],
    ['one item', { plan, snapshot: snap({ total: 1, done: 0, current: 'Xcode DerivedData', bytes_total: 2048, bytes_done: 512 }), finished: false }, { line: 'Xcode DerivedData', percent: 25, bytesLine: '512 B of 2.0 KB' }],
    ['finished', { plan, snapshot: snap({ total: 5, done: 4, bytes_total: 5000, bytes_done: 10 }), finished: true }, { title: 'Done', line: '5 items removed', percent: 100, below: 'Freed', bytesLine: '4.9 KB of 4.9 KB' }],
    ['finished with one', { plan: { ...plan, count: 1 }, snapshot: null, finished: true }, { line: '1 item removed' }],
  ])('%s', (_what, state, want) => {
    expect(view(state)).toMatchObject(want)
  })
})
