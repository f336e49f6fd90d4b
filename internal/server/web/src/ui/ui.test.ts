import { describe, expect, it } from 'vitest'
import { progressWidth } from './ProgressBar.tsx'
import { segmentWidth } from './SegmentBar.tsx'
import { selectionText } from './SelectionBar.tsx'

describe('widths and texts of the building blocks', () => {
  it.each([
    [1, 2 ** 40, 0.6], // a byte beside a terabyte stays visible
    [0, 100, 0],
    [-1, 100, 0],
    [50, 200, 25],
    [5, 0, 100], // a total below the segment never overflows the bar
  ])('a %s-byte segment of a %s-byte total is %s percent wide', (bytes, total, width) => {
    expect(segmentWidth(bytes, total)).toBeCloseTo(width, 6)
  })

  it.each([
    [-10, 2],
    [0, 2],
    [NaN, 2],
    [40, 40],
    [250, 100],
  ])('a progress of %s fills %s percent', (value, width) => {
    expect(progressWidth(value)).toBe(width)
  })

  it.each([
    [1, 'file', undefined, '1 file selected'],
    [3, 'file', '2.4 GB', '3 files selected · 2.4 GB'],
    [0, 'app', '', '0 apps selected'],
  ])('%s %s with %s reads %s', (count, noun, bytes, text) => {
    expect(selectionText(count, noun, bytes)).toBe(text)
  })
})
