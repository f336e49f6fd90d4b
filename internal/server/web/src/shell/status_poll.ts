// The status, polled every 6 s, and whether the daemon counts as reachable.
// A poll starts only when none is in flight: against a hung daemon,
// overlapping polls would take every connection the browser allows to the
// host and stall every other call.
//
// "Connected" needs both signs: the calls answer, and the event stream is
// open and not silent. A status answer alone proves nothing about the next
// second: a daemon stopped again right after it answered would be shown
// connected until a poll timed out, while the stream, not yet open again,
// had no heartbeat to miss. Only the stream's own opening clears its half.
import { useCallback, useEffect, useRef, useState } from 'react'
import { api, onUnreachable, type Status } from '../api/index.ts'

export const STATUS_POLL_MS = 6000

export function useStatus() {
  const [status, setStatus] = useState<Status | null>(null)
  const [callsAnswer, setCallsAnswer] = useState(true)
  // Until the first stream has had its chance, the page assumes the daemon
  // it was loaded from is there.
  const [streamOpen, setStreamOpen] = useState(true)
  const inFlight = useRef(false)
  const reload = useCallback(async () => {
    if (inFlight.current) return
    inFlight.current = true
    try {
      setStatus(await api.getStatus())
      setCallsAnswer(true)
    } catch {
      setCallsAnswer(false)
    } finally {
      inFlight.current = false
    }
  }, [])
  // Any call that reaches no daemon shows the banner at once; the next poll
  // that answers takes its part of it away.
  useEffect(() => onUnreachable(() => setCallsAnswer(false)), [])
  useEffect(() => {
    void reload()
    const t = setInterval(() => void reload(), STATUS_POLL_MS)
    return () => clearInterval(t)
  }, [reload])
  return { status, connected: callsAnswer && streamOpen, setStreamOpen, reload }
}
