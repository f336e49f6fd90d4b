// The page paints the shell's frame without waiting for the app's
// stylesheet or script, and the app never shows its content unstyled. The
// stylesheet's answer is held back by the test: the frame must be painted
// meanwhile, the script loaded and the app still not started; once the
// stylesheet arrives the app starts, and at the moment its header enters
// the page the stylesheet already applies.
//
// Usage: first_paint_page.mjs <daemon binary> <web app folder>
import { Daemon, freePort, loadBrowser, runPageTest, scratch } from './harness.mjs'

const browser = await loadBrowser('first_paint_page.mjs <daemon binary> <web app folder>')
const { root, cleanup } = scratch('halvora-first-paint-')
const daemon = new Daemon(browser.daemonBin, root, await freePort())
const T = 60000

// In the page, before its own script: the first contentful paint, and
// whether the app's stylesheet applied when the app's header was inserted
// (an observer's callback runs before the browser can paint that change).
const probe = () => {
  new PerformanceObserver((list) => {
    if (list.getEntriesByName('first-contentful-paint').length > 0) window.__painted = true
  }).observe({ type: 'paint', buffered: true })
  new MutationObserver((_, obs) => {
    if (![...document.querySelectorAll('header')].some((h) => !h.classList.contains('hv-boot-head'))) return
    window.__appHeaderStyled = getComputedStyle(document.documentElement).getPropertyValue('--shadow-pop').trim() !== ''
    obs.disconnect()
  }).observe(document, { childList: true, subtree: true })
}

await runPageTest('the frame paints before the stylesheet arrives, and the app starts only once it applies', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page } = await t.open()
  await page.addInitScript(probe)
  let letGo
  const held = new Promise((r) => (letGo = r))
  let cssAsked
  const asked = new Promise((r) => (cssAsked = r))
  await page.route(/\/assets\/[^/]+\.css$/, async (route) => {
    cssAsked()
    await held
    await route.continue()
  })
  const script = page.waitForResponse((r) => /\/assets\/[^/]+\.js$/.test(r.url()), { timeout: T })
  const loaded = page.goto(daemon.url + '/', { waitUntil: 'commit', timeout: T })
  await asked
  await loaded

  // The stylesheet is held: the frame is painted all the same.
  await page.waitForFunction(() => window.__painted === true, null, { timeout: T })
  await page.locator('.hv-boot-head').waitFor({ timeout: T })
  // The script is in, and a few frames later the app has still not started.
  await (await script).finished()
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))))
  if ((await page.locator('header:not(.hv-boot-head)').count()) !== 0) throw new Error('the app started before its stylesheet arrived')

  letGo()
  await page.getByRole('navigation', { name: 'Main' }).waitFor({ timeout: T })
  const styled = await page.evaluate(() => window.__appHeaderStyled)
  if (styled !== true) throw new Error(`the app's header entered the page with the stylesheet ${styled === false ? 'not applied' : 'unobserved'}`)
  await page.unroute(/\/assets\/[^/]+\.css$/)
})
