import { describe, expect, it } from 'vitest'
import { MAC_WORDS } from '../../lib/platform_words.ts'
import { measuredPhrase, sharePercent, spacemapColour, squarify, tooltipDetail, tooltipPlacement, type Rect } from './treemap.ts'

const area = (r: Rect) => r.w * r.h
const overlap = (a: Rect, b: Rect) => {
  const w = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)
  const h = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y)
  return w > 1e-9 && h > 1e-9
}
const inside = (r: Rect, box: Rect) =>
  r.x >= box.x - 1e-9 && r.y >= box.y - 1e-9 && r.x + r.w <= box.x + box.w + 1e-9 && r.y + r.h <= box.y + box.h + 1e-9

describe('squarify', () => {
  it('gives every value an empty rectangle at the corner when there is nothing to lay out', () => {
    const cases: Array<[number[], Rect]> = [
      [[0, 0, 0], { x: 5, y: 7, w: 100, h: 50 }],
      [[3, 2], { x: 5, y: 7, w: 0, h: 50 }],
      [[3, 2], { x: 5, y: 7, w: 100, h: 0 }],
      [[0, -2], { x: 5, y: 7, w: 100, h: 50 }],
    ]
    for (const [values, rect] of cases) {
      expect(squarify(values, rect)).toEqual(values.map(() => ({ x: 5, y: 7, w: 0, h: 0 })))
    }
    expect(squarify([], { x: 0, y: 0, w: 10, h: 10 })).toEqual([])
  })

  it('lays out the classic example row by row', () => {
    // Areas 6,6,4,3,2,2,1 in a 6×4 rectangle: a column of the two sixes,
    // then a strip of 4 and 3 along the top, and so on.
    const r = squarify([6, 6, 4, 3, 2, 2, 1], { x: 0, y: 0, w: 6, h: 4 })
    const round = (v: Rect) => ({ x: +v.x.toFixed(3), y: +v.y.toFixed(3), w: +v.w.toFixed(3), h: +v.h.toFixed(3) })
    expect(r.map(round)).toEqual([
      { x: 0, y: 0, w: 3, h: 2 },
      { x: 0, y: 2, w: 3, h: 2 },
      { x: 3, y: 0, w: 1.714, h: 2.333 },
      { x: 4.714, y: 0, w: 1.286, h: 2.333 },
      { x: 3, y: 2.333, w: 1.2, h: 1.667 },
      { x: 4.2, y: 2.333, w: 1.2, h: 1.667 },
      { x: 5.4, y: 2.333, w: 0.6, h: 1.667 },
    ])
  })

  it('fills the rectangle exactly, in proportion and without overlaps', () => {
    const box = { x: 10, y: 20, w: 917, h: 440 }
    const inputs = [
      [500, 300, 120, 80, 40, 20, 10, 5, 1],
      [1, 1, 1, 1, 1, 1, 1],
      [1000, 1],
      [7],
      [90, 0, 10, 0],
    ]
    for (const values of inputs) {
      const rects = squarify(values, box)
      const sum = values.reduce((a, v) => a + v, 0)
      expect(rects).toHaveLength(values.length)
      rects.forEach((r, i) => {
        for (const v of [r.x, r.y, r.w, r.h]) expect(Number.isFinite(v)).toBe(true)
        expect(area(r)).toBeCloseTo((values[i] / sum) * area(box), 6)
        if (values[i] > 0) expect(inside(r, box)).toBe(true)
        rects.slice(i + 1).forEach((o) => expect(overlap(r, o)).toBe(false))
      })
      expect(rects.reduce((a, r) => a + area(r), 0)).toBeCloseTo(area(box), 6)
    }
  })
})

describe('spacemapColour', () => {
  it.each([
    [{ name: 'macOS, system & protected', kind: 'other' }, 0, true, 'var(--map-system)'],
    [{ name: 'Home', kind: 'dir' }, 3, true, 'var(--cat-files)'],
    [{ name: 'Applications', kind: 'dir' }, 0, true, 'var(--cat-apps)'],
    [{ name: 'Home', kind: 'dir' }, 3, false, 'var(--cat-cache)'],
    [{ name: 'Smaller items', kind: 'rest' }, 1, false, 'var(--cat-other)'],
    [{ name: 'x', kind: 'file' }, 0, false, 'var(--cat-files)'],
    [{ name: 'x', kind: 'dir' }, 2, false, 'var(--cat-dev)'],
    [{ name: 'x', kind: 'dir' }, 7, false, 'var(--map-8)'],
    [{ name: 'x', kind: 'dir' }, 8, false, 'var(--cat-other)'],
  ] as const)('%o at %i (top %s) is %s', (node, i, top, want) => {
    expect(spacemapColour(node, i, top)).toBe(want)
  })
})

describe('hover card', () => {
  it('sits right of and below the pointer, above it near the bottom, and inside the area', () => {
    const wide = { w: 900, h: 440 }
    expect(tooltipPlacement(100, 100, wide)).toEqual({ left: 114, top: 116 })
    expect(tooltipPlacement(800, 100, wide)).toEqual({ left: 660, top: 116 })
    expect(tooltipPlacement(100, 340, wide)).toEqual({ left: 114, top: 256 })
    // A narrow area and a tall card: the card's measured box stays inside.
    const narrow = { w: 330, h: 440 }
    for (const [x, y] of [[5, 5], [320, 430], [160, 200], [300, 10]]) {
      const { left, top } = tooltipPlacement(x, y, narrow, { w: 240, h: 120 })
      expect(left).toBeGreaterThanOrEqual(0)
      expect(top).toBeGreaterThanOrEqual(0)
      expect(left + 240).toBeLessThanOrEqual(330)
      expect(top + 120).toBeLessThanOrEqual(440)
    }
    // An area narrower than the card still starts at its left edge.
    expect(tooltipPlacement(50, 50, { w: 200, h: 440 }).left).toBe(0)
  })

  it('writes the share and the third line', () => {
    expect(sharePercent(1, 3)).toBe('33.3')
    expect(sharePercent(1, 100000)).toBe('0.1')
    expect(sharePercent(5, 5)).toBe('100')
    expect(sharePercent(5, 0)).toBe('0')
    expect(tooltipDetail({ name: 'Smaller items', bytes: 1, kind: 'rest', files: 42 })).toBe('42 smaller files and folders')
    expect(tooltipDetail({ name: 'Smaller items', bytes: 1, kind: 'rest' })).toBe('0 smaller files and folders')
    expect(tooltipDetail({ name: 'm', bytes: 1, kind: 'other' }, MAC_WORDS)).toMatch(/^macOS itself, other volumes/)
    expect(tooltipDetail({ name: 'm', bytes: 1, kind: 'other' })).toMatch(/^The system itself, other users/)
    expect(tooltipDetail({ name: 'Docs', path: '/Users/ann/Docs', bytes: 1, kind: 'dir', children: [{ name: 'a', bytes: 1, kind: 'file' }] })).toBe(
      'Click to look inside',
    )
    expect(tooltipDetail({ name: 'a.mov', path: '/Users/ann/Movies/a.mov', bytes: 1, kind: 'file' })).toBe('~/Movies/a.mov')
  })
})

it.each([
  [45.4, '45 s'],
  [0.3, '1 s'],
  [0, '1 s'],
  [59.4, '59 s'],
  [150, '3 min'],
  [600, '10 min'],
])('a scan of %f seconds is "measured in %s"', (s, want) => {
  expect(measuredPhrase(s)).toBe(want)
})
