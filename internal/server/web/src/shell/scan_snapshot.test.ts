import { describe, expect, it } from 'vitest'
import { scanLoader, type Scanning, type Timers } from './scan_snapshot.ts'

interface Snap extends Scanning {
  n: number
}

// Timers the test fires by hand; `running` is the one live interval.
function handTimers() {
  const t = {
    started: 0,
    cleared: 0,
    running: null as null | { fn: () => void; ms: number },
  }
  const timers: Timers = {
    setInterval: (fn, ms) => {
      t.started++
      t.running = { fn, ms }
      return t.started
    },
    clearInterval: () => {
      t.cleared++
      t.running = null
    },
  }
  return { t, timers }
}

const settle = () => new Promise((r) => setTimeout(r, 0))

describe('scanLoader', () => {
  it('polls with one interval while the daemon scans and stops when it is done', async () => {
    const answers: Snap[] = [
      { scanning: true, n: 1 },
      { scanning: true, n: 2 },
      { scanning: false, n: 3 },
    ]
    const asked: boolean[] = []
    const shown: number[] = []
    const { t, timers } = handTimers()
    const l = scanLoader<Snap>({
      fetch: async (refresh) => {
        asked.push(refresh)
        return answers.shift() ?? { scanning: false, n: 0 }
      },
      show: (s) => shown.push(s.n),
      onToast: () => {},
      pollMs: 1500,
      timers,
    })
    await l.load(true)
    expect(t.running?.ms).toBe(1500)
    t.running?.fn()
    await settle()
    expect(t.started).toBe(1)
    t.running?.fn()
    await settle()
    expect(shown).toEqual([1, 2, 3])
    // The user's rescan asks for a fresh scan; the polls only read it.
    expect(asked).toEqual([true, false, false])
    expect(t.running).toBeNull()
    expect(t.cleared).toBe(1)
  })

  it('drops an answer that lands after the page is gone, and polls no more', async () => {
    let answer: (s: Snap) => void = () => {}
    const shown: number[] = []
    const { t, timers } = handTimers()
    const l = scanLoader<Snap>({
      fetch: () => new Promise<Snap>((r) => (answer = r)),
      show: (s) => shown.push(s.n),
      onToast: () => {},
      pollMs: 1000,
      timers,
    })
    const pending = l.load()
    l.stop()
    answer({ scanning: true, n: 1 })
    await pending
    expect(shown).toEqual([])
    expect(t.started).toBe(0)
  })

  it('a stop while polling ends the interval', async () => {
    const { t, timers } = handTimers()
    const l = scanLoader<Snap>({ fetch: async () => ({ scanning: true, n: 1 }), show: () => {}, onToast: () => {}, pollMs: 1200, timers })
    await l.load()
    l.stop()
    expect(t.running).toBeNull()
  })

  it.each([
    ['the daemon’s own words', new Error('wait for the clean to finish'), 'wait for the clean to finish'],
    ['an empty message', new Error(''), 'Scan failed'],
    ['something that is no Error', 'boom', 'Scan failed'],
  ])('a failed load says so with %s and shows nothing', async (_, thrown, said) => {
    const toasts: [string, boolean | undefined][] = []
    const shown: number[] = []
    const l = scanLoader<Snap>({
      fetch: () => Promise.reject(thrown),
      show: (s) => shown.push(s.n),
      onToast: (m, error) => toasts.push([m, error]),
      pollMs: 1000,
      timers: handTimers().timers,
    })
    await l.load()
    expect(toasts).toEqual([[said, true]])
    expect(shown).toEqual([])
  })
})
