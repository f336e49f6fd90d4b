// Loads the dashboard page from the real daemon (started here on a temporary
// home, cache and free port) in headless Chromium and checks that it renders
// what the daemon reports about itself and connects its live stream. This is
// the harness the web app's own pages grow into.
//
// Usage: daemon_page.mjs <daemon binary> <web app folder (for playwright-core and the browser set-up)>
// A missing Chromium is a failure: scripts/install-deps installs it.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { pathToFileURL } from 'node:url'

const [daemonBin, webDir] = process.argv.slice(2)
if (!daemonBin || !webDir) {
  console.error('usage: daemon_page.mjs <daemon binary> <web app folder>')
  process.exit(2)
}
// The browser set-up is the web app's, shared with its own page test.
const { CHROMIUM, openDashboard } = await import(pathToFileURL(resolve(webDir, 'e2e/dashboard_browser.mjs')).href)
if (!existsSync(CHROMIUM)) {
  console.error(`FAIL: ${CHROMIUM} is not installed; run scripts/install-deps`)
  process.exit(1)
}
// The browser driver is a package of the web app, not of this folder.
const { chromium } = createRequire(resolve(webDir, 'package.json'))('playwright-core')

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

function waitForLog(logPath, text, child, ms) {
  return new Promise((resolve, reject) => {
    const end = Date.now() + ms
    const tick = () => {
      const log = existsSync(logPath) ? readFileSync(logPath, 'utf8') : ''
      if (log.includes(text)) return resolve(log)
      if (child.exitCode !== null) return reject(new Error(`daemon exited (${child.exitCode}):\n${log}`))
      if (Date.now() > end) return reject(new Error(`no "${text}" in time:\n${log}`))
      setTimeout(tick, 50)
    }
    tick()
  })
}

const root = mkdtempSync(join(tmpdir(), 'halvora-page-'))
const home = join(root, 'home')
mkdirSync(home)
const logPath = join(root, 'daemon.log')
const port = await freePort()
const daemon = spawn(
  daemonBin,
  ['-cache', join(root, 'cache'), '-mount', join(root, 'mnt'), '-listen', `127.0.0.1:${port}`, '-no-browser'],
  { env: { ...process.env, HOME: home }, stdio: ['ignore', 'ignore', openSync(logPath, 'w')] },
)
const exited = new Promise((resolve) => daemon.on('exit', (code, signal) => resolve({ code, signal })))

let context
let failed = false
try {
  await waitForLog(logPath, 'Halvora running', daemon, 20000)
  const opened = await openDashboard(chromium, join(root, 'profile'), port)
  context = opened.context
  const { page, problems, expectText } = opened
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
  const caused = problems.splice(seenBefore).filter((p) => !/net::ERR_FAILED|Failed to load resource/.test(p))
  problems.push(...caused)

  // A stream answered 500 is closed for good by the browser; the shell
  // opens a new one a few seconds later.
  const streamTries = []
  const seenBeforeStream = problems.length
  await page.route('**/api/events', (r) => {
    streamTries.push(Date.now())
    return streamTries.length === 1 ? r.fulfill({ status: 500, body: '{"error":"boom"}' }) : r.continue()
  })
  await page.goto(`http://127.0.0.1:${port}/`)
  const streamDeadline = Date.now() + 10000
  while (streamTries.length < 2 && Date.now() < streamDeadline) await page.waitForTimeout(100)
  if (streamTries.length < 2) throw new Error('the event stream was not reopened after a 500')
  await page.unroute('**/api/events')
  problems.push(...problems.splice(seenBeforeStream).filter((p) => !/status of 500/.test(p)))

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

  if (problems.length > 0) throw new Error(problems.join('\n'))
  console.log('ok: the daemon\'s shell shows its status, its live stream and routes')
} catch (e) {
  failed = true
  console.error(`FAIL: ${e instanceof Error ? e.stack : e}`)
} finally {
  await context?.close().catch(() => {})
  daemon.kill('SIGTERM')
  const { code, signal } = await exited
  const log = existsSync(logPath) ? readFileSync(logPath, 'utf8') : ''
  if (!failed && (code !== 0 || !log.includes('Halvora stopped cleanly.'))) {
    failed = true
    console.error(`FAIL: daemon ended with ${code ?? signal}:\n${log}`)
  }
  rmSync(root, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
