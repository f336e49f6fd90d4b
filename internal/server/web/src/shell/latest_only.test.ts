import { describe, expect, it } from 'vitest'
import { coalescing, latestOnly } from './latest_only.ts'

describe('latestOnly', () => {
  it('drops a slow answer for "a" that lands after the answer for "ab"', async () => {
    const take = latestOnly()
    let answerA: (v: string) => void = () => {}
    const a = take(new Promise<string>((r) => (answerA = r)))
    const ab = take(Promise.resolve('list for ab'))
    await expect(ab).resolves.toEqual({ current: true, value: 'list for ab' })
    answerA('list for a')
    await expect(a).resolves.toEqual({ current: false, value: 'list for a' })
  })
})

describe('coalescing', () => {
  it('runs a burst of calls as the one running and one more after it', async () => {
    const finish: Array<() => void> = []
    let runs = 0
    const go = coalescing(
      () =>
        new Promise<void>((r) => {
          runs++
          finish.push(r)
        }),
    )
    for (let i = 0; i < 450; i++) go()
    expect(runs).toBe(1)
    finish.shift()?.()
    await new Promise((r) => setTimeout(r, 0))
    expect(runs).toBe(2)
    finish.shift()?.()
    await new Promise((r) => setTimeout(r, 0))
    expect(runs).toBe(2)
    go()
    expect(runs).toBe(3)
  })

  it('goes on after a run that failed', async () => {
    let runs = 0
    const go = coalescing(async () => {
      runs++
      throw new Error('no')
    })
    go()
    await new Promise((r) => setTimeout(r, 0))
    go()
    expect(runs).toBe(2)
  })
})
