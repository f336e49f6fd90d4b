// One event stream for the life of the app, read with fetch rather than
// EventSource: EventSource hides the daemon's heartbeat (a comment line)
// from the page, so a daemon that stopped answering with its socket still
// open would look like a quiet, healthy stream for ever. Here every byte
// counts as a sign of life; a stream silent for SILENT_BEATS heartbeats is
// closed and reported, and a new one is tried until the daemon answers.
import { useEffect, useRef } from 'react'
import { parseEvent, type LiveEvent } from '../api/index.ts'
import { splitFrames } from './sse_frames.ts'

export const REOPEN_MS = 3000
// The daemon names its heartbeat period in this header; without it, its
// default period is assumed.
export const PING_HEADER = 'X-Halvora-Ping-Ms'
export const DEFAULT_PING_MS = 10000
export const SILENT_BEATS = 3

// How long a stream may stay silent before the daemon counts as gone.
export function silenceLimit(header: string | null): number {
  const ms = Number(header)
  return (Number.isFinite(ms) && ms > 0 ? ms : DEFAULT_PING_MS) * SILENT_BEATS
}

export function useEventStream(handlers: { onOpen: () => void; onError: () => void; onEvent: (e: LiveEvent) => void }) {
  const latest = useRef(handlers)
  latest.current = handlers
  useEffect(() => {
    let closed = false
    let current: AbortController | null = null
    let reopen: ReturnType<typeof setTimeout> | undefined
    let watchdog: ReturnType<typeof setTimeout> | undefined

    const open = async () => {
      const ctrl = new AbortController()
      current = ctrl
      // Until the daemon answers, its period is not known: the default's
      // limit also bounds the wait for the answer's head.
      const arm = (ms: number) => {
        clearTimeout(watchdog)
        watchdog = setTimeout(() => ctrl.abort(), ms)
      }
      arm(silenceLimit(null))
      try {
        const res = await fetch('/api/events', { signal: ctrl.signal, cache: 'no-store', headers: { Accept: 'text/event-stream' } })
        if (!res.ok || !res.body) throw new Error(`event stream answered ${res.status}`)
        const limit = silenceLimit(res.headers.get(PING_HEADER))
        arm(limit)
        latest.current.onOpen()
        const reader = res.body.pipeThrough(new TextDecoderStream()).getReader()
        let pending = ''
        for (;;) {
          const { value, done } = await reader.read()
          if (done) break
          arm(limit)
          const { frames, rest } = splitFrames(pending + value)
          pending = rest
          for (const data of frames) {
            const ev = parseEvent(data)
            if (ev) latest.current.onEvent(ev)
          }
        }
      } catch {
        // Refused, cut off, or silent too long: all the same to the page.
      } finally {
        clearTimeout(watchdog)
        ctrl.abort()
      }
      if (closed) return
      latest.current.onError()
      reopen = setTimeout(() => void open(), REOPEN_MS)
    }
    void open()
    return () => {
      closed = true
      clearTimeout(reopen)
      clearTimeout(watchdog)
      current?.abort()
    }
  }, [])
}
