// Every page of the dashboard, and the celebration over it, checked with
// axe in both themes at a desktop and (the fullest pages) a phone size: no serious or critical
// violation. Contrast checks axe cannot settle (text over a gradient or a
// translucent layer) are listed, not failed. Screenshots of each page and
// the celebration go to the folder given, to be looked at.
//
// Usage: accessibility.mjs <daemon binary> <web app folder> <screenshot folder>
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'

import { Daemon, freePort, loadBrowser, runPageTest, scratch, SIZES } from './harness.mjs'

const browser = await loadBrowser('accessibility.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
mkdirSync(shots, { recursive: true })
const AxeBuilder = browser.require('@axe-core/playwright').default
const PAGES = ['overview', 'space', 'system', 'mac', 'dupes', 'dev', 'apps', 'autopilot', 'startup', 'drive', 'deleted', 'activity', 'rules', 'setup']

const { root, cleanup } = scratch('halvora-a11y-')
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

function describe(v) {
  const where = v.nodes
    .slice(0, 3)
    .map((n) => `${n.target.join(' ')}: ${n.failureSummary?.split('\n').slice(1).join(' ').trim()}`)
    .join('; ')
  return `${v.impact} ${v.id} (${v.nodes.length}): ${v.help} — ${where}`
}

const incomplete = new Set()
const ok = `${PAGES.length} pages and the celebration in two themes at two sizes; screenshots in ${shots}`
await runPageTest(ok, { browser, daemon, cleanup, log: 'none' }, async (t) => {
  const found = t.found
  await daemon.start()
  const { page } = await t.open()
  // No motion, so each check sees the page at rest rather than mid-fade.
  await page.emulateMedia({ reducedMotion: 'reduce' })

  const check = async (label) => {
    const r = await new AxeBuilder({ page }).analyze()
    for (const v of r.violations) {
      if (v.impact === 'serious' || v.impact === 'critical') found.push(`${label}: ${describe(v)}`)
    }
    for (const v of r.incomplete) {
      if (v.id !== 'color-contrast') continue
      for (const n of v.nodes) incomplete.add(`${n.target.join(' ')} (${n.any?.[0]?.message ?? 'undecided'})`)
    }
  }

  for (const theme of ['light', 'dark']) {
    for (const size of SIZES) {
      await page.setViewportSize({ width: size.width, height: size.height })
      await page.goto(`${daemon.url}/`)
      await page.evaluate((t) => localStorage.setItem('hv-theme', t), theme)
      // The shell is the same around every page: each page is checked at
      // the desktop size, the phone size sees the pages with the most in them.
      for (const id of size.name === 'desktop' ? PAGES : ['overview', 'dev', 'apps']) {
        await page.goto(`${daemon.url}/#${id}`)
        // The first status answer fills the sidebar; the check wants it in.
        const statusSeen = page.waitForResponse((r) => r.url().endsWith('/api/status'), { timeout: 30000 })
        await page.reload()
        await statusSeen
        await page.getByRole('heading', { level: 1 }).waitFor({ timeout: 30000 })
        const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'))
        if (dark !== (theme === 'dark')) throw new Error(`${id} in ${theme}: the page is ${dark ? 'dark' : 'light'}`)
        await check(`${id}, ${theme}, ${size.name}`)
        if (id === 'overview' || id === 'dev') {
          await page.screenshot({ path: join(shots, `${id}-${theme}-${size.name}.png`), fullPage: true })
        }
      }
      await page.goto(`${daemon.url}/#celebrate-demo`)
      await page.reload()
      await page.getByRole('dialog', { name: '23 folders cleaned up' }).waitFor({ timeout: 10000 })
      await page.waitForTimeout(800)
      await check(`celebration, ${theme}, ${size.name}`)
      await page.screenshot({ path: join(shots, `celebration-${theme}-${size.name}.png`) })
      await page.keyboard.press('Escape')
    }
  }
  if (incomplete.size > 0) {
    console.log(`contrast axe could not decide (${incomplete.size}), to be looked at in the screenshots:`)
    for (const n of [...incomplete].sort()) console.log(`  ${n}`)
  }
})
