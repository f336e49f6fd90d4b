// What every page test checks before it ends: axe finds no serious or
// critical violation, and the page is photographed at the desktop and the
// phone size (full height) for a person to look at. Contrast axe cannot
// decide (text over a gradient) is left to the screenshots.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'

export const SIZES = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
]

// Runs axe on the page as it is; gives the violations as text lines.
export async function axeViolations(AxeBuilder, page, label) {
  const r = await new AxeBuilder({ page }).analyze()
  return r.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${label}: ${v.impact} ${v.id}: ${v.help} — ${v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')} (${n.failureSummary?.split('\n').slice(1).join(' ').trim()})`).join('; ')}`)
}

// At each size: ready(page) waits for what the page must show, then axe and
// a screenshot named <name>-<size>.png in shots. Leaves the desktop size.
export async function axeAndShots({ AxeBuilder, page, shots, name, ready }) {
  mkdirSync(shots, { recursive: true })
  const found = []
  for (const size of SIZES) {
    await page.setViewportSize({ width: size.width, height: size.height })
    await ready(page)
    found.push(...(await axeViolations(AxeBuilder, page, `${name} at ${size.name}`)))
    await page.screenshot({ path: join(shots, `${name}-${size.name}.png`), fullPage: true })
  }
  await page.setViewportSize(SIZES[0])
  return found
}
