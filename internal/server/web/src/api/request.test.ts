import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, onUnreachable, requestJson, TIMEOUT_TEXT, UNREACHABLE_TEXT } from './request.ts'
import { uploadFailures } from './files.ts'

// A fetch that never answers until its signal aborts, as a hung daemon.
function hangingFetch() {
  return vi.fn(
    (_url: string, init?: RequestInit) =>
      new Promise<Response>((_resolve, reject) => {
        init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
      }),
  )
}

describe('requestJson', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('fails with the time-out text once the time-out passes', async () => {
    vi.stubGlobal('fetch', hangingFetch())
    const call = requestJson('/api/clean/progress?kind=dev', {}, 4000)
    const seen = expect(call).rejects.toThrow(TIMEOUT_TEXT)
    await vi.advanceTimersByTimeAsync(3999)
    await vi.advanceTimersByTimeAsync(1)
    await seen
    expect(TIMEOUT_TEXT).toBe(
      'The Halvora server did not respond in time. Check the terminal running halvora, then try again.',
    )
  })

  it('waits without a time-out, and sends no abort signal', async () => {
    const fetch = hangingFetch()
    vi.stubGlobal('fetch', fetch)
    let settled = false
    void requestJson('/api/status').then(
      () => (settled = true),
      () => (settled = true),
    )
    await vi.advanceTimersByTimeAsync(600_000)
    expect(settled).toBe(false)
    expect(fetch.mock.calls[0][1]?.signal).toBeUndefined()
  })

  it('says a daemon that cannot be reached once, for the banner, and tells the listeners', async () => {
    const err = new TypeError('Failed to fetch')
    vi.stubGlobal('fetch', vi.fn(() => Promise.reject(err)))
    const heard = vi.fn()
    const stop = onUnreachable(heard)
    await expect(requestJson('/api/status', {}, 4000)).rejects.toThrow(UNREACHABLE_TEXT)
    expect(heard).toHaveBeenCalledTimes(1)
    stop()
    await expect(requestJson('/api/status')).rejects.toThrow(UNREACHABLE_TEXT)
    expect(heard).toHaveBeenCalledTimes(1)
  })

  it('passes the caller’s own abort on unchanged', async () => {
    const err = new DOMException('aborted', 'AbortError')
    vi.stubGlobal('fetch', vi.fn(() => Promise.reject(err)))
    await expect(requestJson('/api/status')).rejects.toBe(err)
  })

  it('clears its timer once the answer arrives', async () => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response('{"ok":true}'))))
    await expect(requestJson('/api/x', {}, 4000)).resolves.toEqual({ ok: true })
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    ['an error text', 409, '{"error":"a cleanup is already running"}', 'a cleanup is already running'],
    ['a body that is not JSON', 500, 'Internal Server Error', 'Request failed (500)'],
    ['a JSON body without an error', 404, '{"message":"x"}', 'Request failed (404)'],
    ['an error that is not text', 400, '{"error":{"x":1}}', 'Request failed (400)'],
  ])('a failed status with %s fails with the right text', async (_what, status, body, text) => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response(body, { status }))))
    await expect(requestJson('/api/x')).rejects.toMatchObject({ message: text, status })
  })

  it('keeps the whole refusal for callers that read more of it', async () => {
    const body = { error: '1 of 2 files were not uploaded: a: no room', uploaded: null, failed: [{ name: 'a', error: 'no room' }] }
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response(JSON.stringify(body), { status: 500 }))))
    const e = await requestJson('/api/files/upload').catch((x: unknown) => x)
    expect(e).toBeInstanceOf(ApiError)
    expect((e as ApiError).body).toEqual(body)
    expect(uploadFailures(e)).toEqual([{ name: 'a', error: 'no room' }])
    expect(uploadFailures(new Error('x'))).toEqual([])
  })

  it('reads a 2xx body that is not JSON as an empty object', async () => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response('', { status: 200 }))))
    await expect(requestJson('/api/x')).resolves.toEqual({})
  })
})
