// The status, polled every 6 s. A poll starts only when none is in flight:
// against a hung daemon, overlapping polls would take every connection the
// browser allows to the host and stall every other call.
import { useCallback, useEffect, useRef, useState } from 'react'
import { api, onUnreachable, type Status } from '../api/index.ts'

export const STATUS_POLL_MS = 6000

export function useStatus() {
  const [status, setStatus] = useState<Status | null>(null)
  const [connected, setConnected] = useState(true)
  const inFlight = useRef(false)
  const reload = useCallback(async () => {
    if (inFlight.current) return
    inFlight.current = true
    try {
      setStatus(await api.getStatus())
      setConnected(true)
    } catch {
      setConnected(false)
    } finally {
      inFlight.current = false
    }
  }, [])
  // Any call that reaches no daemon shows the banner at once; the next poll
  // that answers takes it away.
  useEffect(() => onUnreachable(() => setConnected(false)), [])
  useEffect(() => {
    void reload()
    const t = setInterval(() => void reload(), STATUS_POLL_MS)
    return () => clearInterval(t)
  }, [reload])
  return { status, connected, setConnected, reload }
}
