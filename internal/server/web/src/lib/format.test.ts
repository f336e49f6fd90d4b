import { describe, expect, it } from 'vitest'
import { combinedSpace, cx, dayLabel, formatBytes, homeTilde, timeAgo } from './format.ts'
import byteCases from './format_bytes_cases.json'

describe('formatBytes', () => {
  it.each([
    [undefined, '0 B'],
    [null, '0 B'],
    [NaN, '0 B'],
    [12.4 * 1024 ** 3, '12.4 GB'],
  ])('%s gives %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })

  // The desktop app's tests read the same table, so both print one text for
  // one count (exact halves such as 1280 bytes round up in both).
  it.each(byteCases as Array<[number, string]>)('%s gives %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })
})

describe('timeAgo', () => {
  const now = Date.UTC(2026, 5, 15, 12) // a fixed "now"
  const ago = (s: number) => now / 1000 - s
  it.each([
    [0, '—'],
    [ago(0), 'Just now'],
    [ago(59), 'Just now'],
    [ago(61), '1m ago'],
    [ago(3599), '59m ago'],
    [ago(3600), '1h ago'],
    [ago(86_399), '23h ago'],
    [ago(86_400), '1d ago'],
    [ago(29 * 86_400), '29d ago'],
    [now / 1000 + 500, 'Just now'], // a clock ahead of ours is never "in the future"
  ])('%s gives %s', (t, text) => {
    expect(timeAgo(t, now)).toBe(text)
  })
  it('writes the local date from 30 days on', () => {
    const t = ago(30 * 86_400)
    const date = new Date(t * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' })
    expect(timeAgo(t, now)).toBe(date)
  })
})

describe('dayLabel', () => {
  it('reads the day at local noon, so no zone moves it', () => {
    expect(dayLabel('2026-03-09')).toBe(new Date(2026, 2, 9, 12).toLocaleDateString(undefined, { month: 'short', day: 'numeric' }))
  })
})

describe('combinedSpace', () => {
  it('adds the Mac and the cloud, never counting used below 0', () => {
    const s = combinedSpace({
      disk: { total_bytes: 500, free_bytes: 200 },
      quota: { limit_bytes: 100, free_bytes: 150 },
    })
    expect(s).toEqual({
      mac: { total: 500, free: 200, used: 300 },
      cloud: { total: 100, free: 150, used: 0 },
      total: 600,
      free: 350,
      used: 300,
      hasCloud: true,
    })
  })
  it('treats a missing status and a missing quota as zeros', () => {
    expect(combinedSpace(null).total).toBe(0)
    expect(combinedSpace({ disk: { total_bytes: 10, free_bytes: 4 }, quota: null }).hasCloud).toBe(false)
  })
})

describe('cx and homeTilde', () => {
  it('joins only real class names', () => {
    expect(cx('a', false, '', null, undefined, 'b')).toBe('a b')
  })
  it.each([
    ['/Users/ann/Halvora', '~/Halvora'],
    ['/home/ann/Halvora', '~/Halvora'],
    ['/home/ann', '~'],
    ['/Users', '/Users'],
    ['/srv/home/ann/x', '/srv/home/ann/x'],
    ['/Users/annex-drive', '~'],
  ])('%s is shown as %s', (path, shown) => {
    expect(homeTilde(path)).toBe(shown)
  })
})
