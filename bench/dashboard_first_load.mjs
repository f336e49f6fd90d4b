// How soon a new user sees the dashboard, and what a reload costs, in
// Debian's Chromium against a warm daemon on a scratch home.
//
// For each round, a fresh browser profile loads the page (a first visit)
// and then reloads it (a warm visit). Printed per round: the time from the
// navigation's start to the header's being painted (the first animation
// frame after a <header> element appears: the page's own frame), to the
// app's header being painted (once the script has run), the first
// contentful paint,
// and the bytes each load moved over the wire (the sum of the responses'
// encoded lengths, headers included): the page's own files apart from the
// API answers it asks for as it starts.
//
// With a folder of the built page (internal/server/webdist) as the last
// argument, the same rounds run again against those files served by
// Python's plain file server, beside the daemon's figures: what the page
// costs by itself, apart from its server (its API calls fail there, which
// the header's paint does not wait for).
//
// Usage: node bench/dashboard_first_load.mjs <daemon binary> <web app folder> [rounds] [built page folder]
import { spawn } from 'node:child_process'

import { Daemon, freePort, loadBrowser, scratch, until } from '../tests/e2e/harness.mjs'

const browser = await loadBrowser('dashboard_first_load.mjs <daemon binary> <web app folder> [rounds] [built page folder]')
const rounds = Number(browser.rest[0] ?? 5)
const staticDir = browser.rest[1]
const { root, cleanup } = scratch('halvora-first-load-')
const daemon = new Daemon(browser.daemonBin, root, await freePort())

// Recorded in the page: when a <header> was first painted (the page's own
// frame, before the script runs), and when the app's header was.
const probe = () => {
  const mark = (key) => requestAnimationFrame(() => { window[key] ??= performance.now() })
  const seen = () => {
    const headers = [...document.querySelectorAll('header')]
    if (headers.length > 0 && window.__headerPainted === undefined) mark('__headerPainted')
    const app = headers.some((h) => !h.classList.contains('hv-boot-head'))
    if (app) mark('__appHeaderPainted')
    return app
  }
  new MutationObserver((_, obs) => { if (seen()) obs.disconnect() }).observe(document, { childList: true, subtree: true })
}

async function load(page, cdp, how, url) {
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
  else await page.goto(url + '/', { waitUntil: 'load' })
  await page.waitForFunction(() => window.__appHeaderPainted !== undefined, null, { timeout: 30000 })
  const t = await page.evaluate(() => ({
    header: window.__headerPainted,
    app: window.__appHeaderPainted,
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
  }))
  // Late answers (the status poll) are not part of the load.
  cdp.off('Network.loadingFinished', done)
  cdp.off('Network.responseReceived', seen)
  return { ...t, page: page_, api }
}

const kb = (n) => `${(n / 1024).toFixed(1)} KB`
const fmt = (r) => `header ${r.header.toFixed(0)} ms, app header ${r.app.toFixed(0)} ms, first paint ${r.fcp.toFixed(0)} ms, page ${kb(r.page)} + API ${kb(r.api)}`
async function measure(label, url) {
  for (let i = 1; i <= rounds; i++) {
    const context = await browser.chromium.launchPersistentContext(`${root}/profile-${label}-${i}`, {
      executablePath: browser.CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    })
    const page = context.pages()[0] ?? (await context.newPage())
    await page.addInitScript(probe)
    const cdp = await context.newCDPSession(page)
    await cdp.send('Network.enable')
    const first = await load(page, cdp, 'goto', url)
    const again = await load(page, cdp, 'reload', url)
    console.log(`${label} round ${i}: first visit: ${fmt(first)}; reload: ${fmt(again)}`)
    await context.close()
  }
}

let files = null
try {
  await daemon.start()
  // Warm: the daemon has answered the page once before any round.
  await fetch(daemon.url + '/')
  await measure('daemon', daemon.url)
  if (staticDir) {
    const port = await freePort()
    files = spawn('python3', ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', staticDir], { stdio: 'ignore' })
    const url = `http://127.0.0.1:${port}`
    await until(() => fetch(url + '/').then((r) => r.ok, () => false), 10000, 'the file server never answered')
    await measure('files', url)
  }
} finally {
  files?.kill()
  await daemon.stop()
  cleanup()
}
