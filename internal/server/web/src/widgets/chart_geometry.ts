// The arithmetic of the two small charts, kept apart from their markup so
// it can be checked without a browser.

export interface DayValue {
  day: string
  value: number
}

export const SPARK_WIDTH = 600
const PAD = 4

export interface SparkGeometry {
  points: Array<{ x: number; y: number }>
  lo: number
  hi: number
}

export function sparkGeometry(values: number[], height: number): SparkGeometry {
  const lo = Math.min(...values)
  const hi = Math.max(...values)
  const span = Math.max(hi - lo, hi * 0.02, 1)
  const bottom = lo - span / 4
  const top = hi + span / 4
  const n = values.length
  const points = values.map((v, i) => ({
    x: PAD + (i * (SPARK_WIDTH - 2 * PAD)) / (n - 1),
    y: height - PAD - ((v - bottom) / (top - bottom)) * (height - 2 * PAD),
  }))
  return { points, lo, hi }
}

const r = (n: number) => Math.round(n * 100) / 100

// A smooth curve through the points: each step a cubic Bézier whose control
// points follow the neighbours' slope; a missing neighbour is the end itself.
export function smoothPath(points: Array<{ x: number; y: number }>): string {
  if (points.length === 0) return ''
  let d = `M${r(points[0].x)},${r(points[0].y)}`
  for (let i = 0; i < points.length - 1; i++) {
    const p0 = points[i - 1] ?? points[i]
    const p1 = points[i]
    const p2 = points[i + 1]
    const p3 = points[i + 2] ?? p2
    const c1x = p1.x + (p2.x - p0.x) / 6
    const c1y = p1.y + (p2.y - p0.y) / 6
    const c2x = p2.x - (p3.x - p1.x) / 6
    const c2y = p2.y - (p3.y - p1.y) / 6
    d += ` C${r(c1x)},${r(c1y)} ${r(c2x)},${r(c2y)} ${r(p2.x)},${r(p2.y)}`
  }
  return d
}

export function nearestIndex(xs: number[], x: number): number {
  let best = 0
  for (let i = 1; i < xs.length; i++) if (Math.abs(xs[i] - x) < Math.abs(xs[best] - x)) best = i
  return best
}

export function barHeight(value: number, top: number, height: number): number {
  return value > 0 ? Math.max(4, (value / Math.max(1, top)) * height) : 2
}
