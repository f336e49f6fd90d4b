// Loads the dashboard page from the real daemon (started here on a temporary
// home, cache and free port) in headless Chromium and checks that it renders
// what the daemon reports about itself and connects its live stream. This is
// the harness the web app's own pages grow into.
//
// Usage: daemon_page.mjs <daemon binary> <web app folder (for playwright-core and the browser set-up)>
// A missing Chromium is a failure: scripts/install-deps installs it.

import { Daemon, forgetSince, freePort, loadBrowser, runPageTest, scratch } from './harness.mjs'

const browser = await loadBrowser('daemon_page.mjs <daemon binary> <web app folder>')
const { root, cleanup } = scratch('halvora-page-')
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

const ok = 'the daemon\'s shell shows its status, its live stream and routes'
await runPageTest(ok, { browser, daemon, cleanup, log: 'none', cleanStop: true }, async (t) => {
  await daemon.start()
  const { page, problems, expectText } = await t.open()
  // The daemon's mount record and its live stream reached the sidebar.
  await expectText('mount-state', /^(Mounted|Mounting|Off)$/)
  await expectText('connection-state', 'Connected')
  // The page read the daemon's status without the disconnection banner.
  if ((await page.getByRole('alert').count()) > 0) {
    throw new Error(`the page shows an alert: ${await page.getByRole('alert').first().innerText()}`)
  }
  // Routing: the query of the sign-in callback, a page with its sub-tab,
  // and a hash that names no page.
  const heading = (name) => page.getByRole('heading', { name, level: 1 }).waitFor({ timeout: 10000 })
  await heading('Overview')
  await page.goto(`http://127.0.0.1:${port}/?tab=setup`)
  await heading('Setup')
  await page.goto(`http://127.0.0.1:${port}/#dev/caches`)
  await heading('Developer')
  await page.locator('#tab-caches[aria-selected="true"]').waitFor({ timeout: 10000 })
  await page.goto(`http://127.0.0.1:${port}/#nonsense`)
  await heading('Overview')

  // The hidden demonstration: the celebration with its milestone, closed by Escape.
  await page.goto(`http://127.0.0.1:${port}/#celebrate-demo`)
  const dialog = page.getByRole('dialog', { name: '23 folders cleaned up' })
  await dialog.getByText('Milestone unlocked: Space Saver').waitFor({ timeout: 10000 })
  await dialog.getByText('12.4').first().waitFor({ timeout: 10000 })
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached', timeout: 5000 })

  // The theme is set before any script of the app runs: with the app's
  // script refused, a dark system still gets a dark page.
  await page.emulateMedia({ colorScheme: 'dark' })
  const seenBefore = problems.length
  await page.route('**/assets/*.js', (r) => r.abort())
  await page.goto(`http://127.0.0.1:${port}/`)
  if (!(await page.evaluate(() => document.documentElement.classList.contains('dark')))) {
    throw new Error('a dark system did not get a dark page before the app ran')
  }
  await page.unroute('**/assets/*.js')
  // Choosing "light" is kept under hv-theme and wins over the system.
  await page.goto(`http://127.0.0.1:${port}/`)
  await page.getByRole('radio', { name: 'light appearance' }).click()
  const stored = await page.evaluate(() => [localStorage.getItem('hv-theme'), document.documentElement.classList.contains('dark')])
  if (stored[0] !== 'light' || stored[1]) throw new Error(`after choosing light: ${stored}`)
  // The aborted script is the one failed load this test caused on purpose.
  forgetSince(problems, seenBefore, /net::ERR_FAILED|Failed to load resource/)

  // A stream answered 500 is closed for good by the browser; the shell
  // opens a new one a few seconds later.
  const streamTries = []
  const seenBeforeStream = problems.length
  await page.route('**/api/events', (r) => {
    streamTries.push(Date.now())
    return streamTries.length === 1 ? r.fulfill({ status: 500, body: '{"error":"boom"}' }) : r.continue()
  })
  await page.goto(`http://127.0.0.1:${port}/`)
  // The page's retry comes after its back-off; the limit only ends a hang.
  const streamDeadline = Date.now() + 60000
  while (streamTries.length < 2 && Date.now() < streamDeadline) await page.waitForTimeout(100)
  if (streamTries.length < 2) throw new Error('the event stream was not reopened after a 500')
  await page.unroute('**/api/events')
  forgetSince(problems, seenBeforeStream, /status of 500/)

  // With the sound off, a celebration opens no audio context at all.
  await page.addInitScript(() => {
    window.__audioContexts = 0
    const Real = window.AudioContext
    window.AudioContext = class extends Real {
      constructor(...a) {
        super(...a)
        window.__audioContexts++
      }
    }
  })
  await page.evaluate(() => localStorage.setItem('hv-sound', 'off'))
  // A new document (not a hash change), so the counter is installed.
  await page.goto(`http://127.0.0.1:${port}/?sound=off#celebrate-demo`)
  await page.getByText('Milestone unlocked: Space Saver').waitFor({ timeout: 10000 })
  await page.waitForTimeout(600)
  if ((await page.evaluate(() => window.__audioContexts)) !== 0) throw new Error('a chime played with the sound off')
  await page.keyboard.press('Escape')
  await page.getByRole('button', { name: 'Turn on celebration sound' }).click()
  if ((await page.evaluate(() => window.__audioContexts)) !== 1) throw new Error('turning the sound on played no chime')

})
