import { describe, expect, it } from 'vitest'
import { latestOnly } from './latest_only.ts'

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
