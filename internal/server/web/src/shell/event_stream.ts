// One event stream for the life of the app. The browser reconnects a
// dropped stream by itself, but gives up for good after an answer that is
// not a stream (a 500, say); then a new one is opened after a few seconds.
import { useEffect, useRef } from 'react'
import { parseEvent, type LiveEvent } from '../api/index.ts'

export const REOPEN_MS = 3000

export function useEventStream(handlers: { onOpen: () => void; onError: () => void; onEvent: (e: LiveEvent) => void }) {
  const latest = useRef(handlers)
  latest.current = handlers
  useEffect(() => {
    let source: EventSource | null = null
    let timer: ReturnType<typeof setTimeout> | undefined
    let closed = false
    const open = () => {
      source = new EventSource('/api/events')
      source.onopen = () => latest.current.onOpen()
      source.onerror = () => {
        latest.current.onError()
        if (source?.readyState === EventSource.CLOSED && !closed) {
          clearTimeout(timer)
          timer = setTimeout(open, REOPEN_MS)
        }
      }
      source.onmessage = (m) => {
        const ev = parseEvent(String(m.data))
        if (ev) latest.current.onEvent(ev)
      }
    }
    open()
    return () => {
      closed = true
      clearTimeout(timer)
      source?.close()
    }
  }, [])
}
