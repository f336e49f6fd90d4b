// How soon a new user sees the dashboard, and what a reload costs, in
// Debian's Chromium against a warm daemon on a scratch home.
//
// For each round, a fresh browser profile loads the page (a first visit)
// and then reloads it (a warm visit). Printed per round: the time from the
// navigation's start to the header's being painted (the first animation
// frame after the <header> element appears), the first contentful paint,
// and the bytes each load moved over the wire (the sum of the responses'
// encoded lengths, headers included): the page's own files apart from the
// API answers it asks for as it starts.
//
// Usage: node bench/dashboard_first_load.mjs <daemon binary> <web app folder> [rounds]
import { Daemon, freePort, loadBrowser, scratch } from '../tests/e2e/harness.mjs'

const browser = await loadBrowser('dashboard_first_load.mjs <daemon binary> <web app folder> [rounds]')
const rounds = Number(browser.rest[0] ?? 5)
const { root, cleanup } = scratch('halvora-first-load-')
const daemon = new Daemon(browser.daemonBin, root, await freePort())

// Recorded in the page: when <header> was first painted.
const probe = () => {
  const seen = () => {
    if (!document.querySelector('header')) return false
    requestAnimationFrame(() => { window.__headerPainted = performance.now() })
    return true
  }
  new MutationObserver((_, obs) => { if (seen()) obs.disconnect() }).observe(document, { childList: true, subtree: true })
}

async function load(page, cdp, how) {
  let page_ = 0
  let api = 0
  const urls = new Map()
  const seen = (e) => urls.set(e.requestId, e.response.url)
  const done = (e) => {
    if (new URL(urls.get(e.requestId) ?? 'data:').pathname.startsWith('/api/')) api += e.encodedDataLength
    else page_ += e.encodedDataLength
  }
  cdp.on('Network.responseReceived', seen)
  cdp.on('Network.loadingFinished', done)
  if (how === 'reload') await page.reload({ waitUntil: 'load' })
  else await page.goto(daemon.url + '/', { waitUntil: 'load' })
  await page.waitForFunction(() => window.__headerPainted !== undefined, null, { timeout: 30000 })
  const t = await page.evaluate(() => ({
    header: window.__headerPainted,
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
  }))
  // Late answers (the status poll) are not part of the load.
  cdp.off('Network.loadingFinished', done)
  cdp.off('Network.responseReceived', seen)
  return { ...t, page: page_, api }
}

const kb = (n) => `${(n / 1024).toFixed(1)} KB`
const fmt = (r) => `header ${r.header.toFixed(0)} ms, first paint ${r.fcp.toFixed(0)} ms, page ${kb(r.page)} + API ${kb(r.api)}`
try {
  await daemon.start()
  // Warm: the daemon has answered the page once before any round.
  await fetch(daemon.url + '/')
  for (let i = 1; i <= rounds; i++) {
    const context = await browser.chromium.launchPersistentContext(`${root}/profile-${i}`, {
      executablePath: browser.CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    })
    const page = context.pages()[0] ?? (await context.newPage())
    await page.addInitScript(probe)
    const cdp = await context.newCDPSession(page)
    await cdp.send('Network.enable')
    const first = await load(page, cdp, 'goto')
    const again = await load(page, cdp, 'reload')
    console.log(`round ${i}: first visit: ${fmt(first)}; reload: ${fmt(again)}`)
    await context.close()
  }
} finally {
  await daemon.stop()
  cleanup()
}
