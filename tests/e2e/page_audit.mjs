// What every page test checks of its page once it holds data: axe finds no
// serious or critical violation at a desktop and a phone size, and a
// screenshot of each size is kept to be looked at.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'

export const SIZES = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
]

export async function auditPage(page, require, shots, name) {
  const AxeBuilder = require('@axe-core/playwright').default
  mkdirSync(shots, { recursive: true })
  await page.emulateMedia({ reducedMotion: 'reduce' })
  const found = []
  for (const size of SIZES) {
    await page.setViewportSize({ width: size.width, height: size.height })
    const r = await new AxeBuilder({ page }).analyze()
    for (const v of r.violations) {
      if (v.impact !== 'serious' && v.impact !== 'critical') continue
      const where = v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join('; ')
      found.push(`${name} at ${size.name}: ${v.impact} ${v.id}: ${v.help} — ${where}`)
    }
    await page.screenshot({ path: join(shots, `${name}-${size.name}.png`), fullPage: true })
  }
  await page.setViewportSize({ width: SIZES[0].width, height: SIZES[0].height })
  if (found.length > 0) throw new Error(found.join('\n'))
}

// Chromium logs every answer of 400 and above as a console error; a test
// that provoked one on purpose drops its line, and only its line.
export function forgetProvoked(problems, status) {
  for (let i = problems.length - 1; i >= 0; i--) {
    if (problems[i].includes(`Failed to load resource: the server responded with a status of ${status} `)) problems.splice(i, 1)
  }
}

// Answers a status request with the daemon's answer changed by edit. A
// request the page dropped meanwhile (a reload, an unroute) is let go.
export async function rewriteStatus(route, edit) {
  try {
    const res = await route.fetch()
    await route.fulfill({ response: res, json: edit(await res.json()) })
  } catch {
    // The page no longer waits for this answer.
  }
}
