import { useEffect, useRef, useState } from 'react'
import { formatBytes } from '../lib/format.ts'
import { prefersReducedMotion } from './motion.ts'

export function easeOutExpo(t: number): number {
  return t >= 1 ? 1 : 1 - 2 ** (-10 * t)
}

// A number that runs from the last shown value (or `start`, the first
// time) to the target, one animation frame at a time.
export function useCountUp(target: number, duration = 1400, start?: number): number {
  const [value, setValue] = useState(start ?? target)
  const shown = useRef(start ?? target)
  useEffect(() => {
    const from = shown.current
    if (from === target || prefersReducedMotion()) {
      shown.current = target
      setValue(target)
      return
    }
    const t0 = performance.now()
    let frame = requestAnimationFrame(function step(now) {
      const t = Math.min(1, (now - t0) / duration)
      const v = from + (target - from) * easeOutExpo(t)
      shown.current = v
      setValue(v)
      if (t < 1) frame = requestAnimationFrame(step)
    })
    return () => cancelAnimationFrame(frame)
  }, [target, duration])
  return value
}

export function CountUpBytes({ bytes, className, unitClassName, start }: { bytes: number; className?: string; unitClassName?: string; start?: number }) {
  const v = useCountUp(bytes, 1600, start)
  const text = formatBytes(Math.max(0, v))
  const cut = text.lastIndexOf(' ')
  return (
    <span className={className} style={{ fontVariantNumeric: 'tabular-nums' }}>
      {text.slice(0, cut)}
      <span className={unitClassName}> {text.slice(cut + 1)}</span>
    </span>
  )
}
