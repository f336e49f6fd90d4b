// The one way the dashboard calls the daemon: same-origin JSON with an
// optional time-out, and the daemon's own error text when a call fails.

export const TIMEOUT_TEXT =
  'The Halvora server did not respond in time. Check the terminal running halvora, then try again.'

// A call that reached no daemon at all (fetch's own TypeError: refused,
// reset, offline). The shell's banner says so; a toast would only repeat
// the browser's raw "Failed to fetch".
export const UNREACHABLE_TEXT = 'Can’t reach the Halvora service — retrying automatically…'

const unreachableListeners = new Set<() => void>()

// Called on every call that reaches no daemon; returns the unsubscribe.
export function onUnreachable(listener: () => void): () => void {
  unreachableListeners.add(listener)
  return () => unreachableListeners.delete(listener)
}

export async function requestJson<T>(url: string, init: RequestInit = {}, timeoutMs?: number): Promise<T> {
  const ctrl = timeoutMs === undefined ? null : new AbortController()
  let timedOut = false
  const timer = ctrl
    ? setTimeout(() => {
        timedOut = true
        ctrl.abort()
      }, timeoutMs)
    : undefined
  let res: Response
  try {
    res = await fetch(url, ctrl ? { ...init, signal: ctrl.signal } : init)
  } catch (e) {
    if (timedOut) throw new Error(TIMEOUT_TEXT)
    if (e instanceof TypeError) {
      for (const l of unreachableListeners) l()
      throw new Error(UNREACHABLE_TEXT, { cause: e })
    }
    throw e
  } finally {
    clearTimeout(timer)
  }
  const body = await readJson(res)
  if (!res.ok) {
    const text = errorText(body)
    throw new ApiError(text || `Request failed (${res.status})`, res.status, body)
  }
  return body as T
}

// A refused call: the daemon's text, and the whole answer for the callers
// that read more of it (an upload's list of files that did not arrive).
export class ApiError extends Error {
  readonly status: number
  readonly body: unknown
  constructor(message: string, status: number, body: unknown) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.body = body
  }
}

async function readJson(res: Response): Promise<unknown> {
  try {
    return await res.json()
  } catch {
    return {}
  }
}

function errorText(body: unknown): string {
  if (body && typeof body === 'object' && 'error' in body) {
    const e = (body as { error: unknown }).error
    if (typeof e === 'string') return e
  }
  return ''
}


export const seconds = (s: number) => s * 1000

// Every call of the app ends: a daemon that stops answering with its
// socket still open would otherwise leave a call, and whatever waits on
// it, pending for ever. The status answers within its own quota wait (5 s);
// removals, uploads and transfers may rightly run for minutes; anything
// else gets the default.
export const STATUS_TIMEOUT_MS = seconds(8)
export const DEFAULT_TIMEOUT_MS = seconds(30)
export const SCAN_TIMEOUT_MS = seconds(120)
export const LONG_TIMEOUT_MS = seconds(600)

// Helpers for the area modules.
export const getJson = <T>(url: string, timeoutMs = DEFAULT_TIMEOUT_MS) => requestJson<T>(url, {}, timeoutMs)

export function sendJson<T>(method: string, url: string, body?: unknown, timeoutMs = DEFAULT_TIMEOUT_MS): Promise<T> {
  const init: RequestInit = { method }
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' }
    init.body = JSON.stringify(body)
  }
  return requestJson<T>(url, init, timeoutMs)
}

export const postJson = <T>(url: string, body?: unknown, timeoutMs = DEFAULT_TIMEOUT_MS) => sendJson<T>('POST', url, body, timeoutMs)

export const refreshQuery = (refresh: boolean) => (refresh ? '?refresh=1' : '')

