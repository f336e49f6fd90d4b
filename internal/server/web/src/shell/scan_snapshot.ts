// The load-and-poll every scanning page does: fetch the daemon's snapshot,
// keep it only while the page is mounted, say "Scan failed" (or the
// daemon's own words) when it cannot be had, and ask again every pollMs
// while the daemon says it is still scanning. The loader holds the rules
// apart from React so they can be tested without a DOM.
import { useCallback, useEffect, useRef, useState } from 'react'
import { errorText } from '../lib/words'

export interface Scanning {
  scanning: boolean
}

export interface Timers {
  setInterval: (fn: () => void, ms: number) => unknown
  clearInterval: (handle: unknown) => void
}

const realTimers: Timers = {
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof globalThis.setInterval>),
}

export interface ScanLoaderOptions<S extends Scanning> {
  fetch: (refresh: boolean) => Promise<S>
  show: (snap: S) => void
  onToast: (message: string, error?: boolean) => void
  pollMs: number
  timers?: Timers
}

export interface ScanLoader {
  load: (refresh?: boolean) => Promise<void>
  stop: () => void
}

const failure = (e: unknown) => errorText(e, 'Scan failed')

export function scanLoader<S extends Scanning>({ fetch, show, onToast, pollMs, timers = realTimers }: ScanLoaderOptions<S>): ScanLoader {
  let alive = true
  let poll: unknown = null
  const stopPolling = () => {
    if (poll !== null) timers.clearInterval(poll)
    poll = null
  }
  const load = async (refresh = false) => {
    try {
      const snap = await fetch(refresh)
      if (!alive) return
      show(snap)
      if (snap.scanning && poll === null) poll = timers.setInterval(() => void load(), pollMs)
      else if (!snap.scanning) stopPolling()
    } catch (e) {
      onToast(failure(e), true)
    }
  }
  return {
    load,
    stop: () => {
      alive = false
      stopPolling()
    },
  }
}

// The snapshot and its loader for one mounted page. fetch and onToast may be
// new functions on every render; the latest ones are used. A change of
// reloadKey (the shell's refresh tick) loads again.
export function useScanSnapshot<S extends Scanning>(
  fetch: (refresh: boolean) => Promise<S>,
  { pollMs, onToast, reloadKey }: { pollMs: number; onToast: (message: string, error?: boolean) => void; reloadKey?: unknown },
): { snap: S | null; load: (refresh?: boolean) => Promise<void> } {
  const [snap, setSnap] = useState<S | null>(null)
  const latest = useRef({ fetch, onToast })
  useEffect(() => {
    latest.current = { fetch, onToast }
  })
  const loader = useRef<ScanLoader | null>(null)
  useEffect(() => {
    const l = scanLoader<S>({
      fetch: (refresh) => latest.current.fetch(refresh),
      onToast: (m, error) => latest.current.onToast(m, error),
      show: setSnap,
      pollMs,
    })
    loader.current = l
    return () => {
      l.stop()
      if (loader.current === l) loader.current = null
    }
  }, [pollMs])
  useEffect(() => {
    void loader.current?.load()
  }, [reloadKey, pollMs])
  const load = useCallback(async (refresh = false) => {
    await loader.current?.load(refresh)
  }, [])
  return { snap, load }
}
