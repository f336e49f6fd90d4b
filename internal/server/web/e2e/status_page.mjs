// Loads the dashboard served by the real server (the fixture binary given
// as the first argument, with fake pieces behind it) in headless Chromium,
// and checks that the shell shows the daemon's status and acts on a live
// event. A missing Chromium is a failure: scripts/install-deps installs it.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

import { CHROMIUM, openDashboard } from './dashboard_browser.mjs'

const fixture = process.argv[2]
if (!fixture) {
  console.error('usage: status_page.mjs <fixture binary>')
  process.exit(2)
}
if (!existsSync(CHROMIUM)) {
  console.error(`FAIL: ${CHROMIUM} is not installed; run scripts/install-deps`)
  process.exit(1)
}
const { chromium } = await import('playwright-core')

function startFixture() {
  const child = spawn(fixture, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const port = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout })
    lines.on('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line)
      if (m) resolve(Number(m[1]))
    })
    child.on('exit', (code) => reject(new Error(`fixture exited early (${code})`)))
  })
  return { child, port }
}

const { child, port: portPromise } = startFixture()
const profile = mkdtempSync(join(tmpdir(), 'halvora-chromium-'))
let context
let failed = false
try {
  const port = await portPromise
  const opened = await openDashboard(chromium, profile, port)
  context = opened.context
  const { page, problems, expectText } = opened
  // The fixture has no metadata store, so its /api/activity, /api/files and
  // the Overview's /api/insights answer 500; the pages show that, and the
  // browser logs the failed load.
  const failedPaths = new Set()
  page.on('response', (r) => {
    if (r.status() >= 500) failedPaths.add(new URL(r.url()).pathname)
  })
  // The status reached the sidebar, and the live stream is open.
  await expectText('mount-state', 'Mounted')
  await expectText('connection-state', 'Connected')
  await page.getByRole('heading', { name: 'Overview', level: 1 }).waitFor()

  // A "sync" event makes the shell reload status, files and activity.
  const asked = new Set()
  page.on('request', (r) => asked.add(new URL(r.url()).pathname))
  child.stdin.write('publish sync Seen <b>by</b> the browser\n')
  const deadline = Date.now() + 30000
  while (!['/api/status', '/api/files', '/api/activity'].every((p) => asked.has(p))) {
    if (Date.now() > deadline) throw new Error(`after a sync event the page asked only for ${[...asked].join(', ')}`)
    await page.waitForTimeout(100)
  }
  // A transfer's message is listed as text, never as markup.
  await page.getByRole('link', { name: 'Activity' }).click()
  await page.getByRole('heading', { name: 'Activity', level: 1 }).waitFor()
  child.stdin.write('publish upload:40 Seen <b>by</b> the browser\n')
  await expectText('transfers', 'Seen <b>by</b> the browser')

  // A page that loads any path shows the same app.
  const deep = await page.goto(`http://127.0.0.1:${port}/api/not-a-route`)
  if (deep?.status() !== 200) throw new Error(`unmatched path answered ${deep?.status()}`)
  await expectText('mount-state', 'Mounted')

  const storeless = [...failedPaths].every((p) => ['/api/activity', '/api/files', '/api/insights'].includes(p))
  const real = problems.filter((p) => !(storeless && /status of 500/.test(p)))
  if (real.length > 0) throw new Error(`${real.join('\n')}\n(5xx answers: ${[...failedPaths].join(', ')})`)
  console.log('ok: the shell shows the status, and a live event reloads it')
} catch (e) {
  failed = true
  console.error(`FAIL: ${e instanceof Error ? e.stack : e}`)
} finally {
  await context?.close().catch(() => {})
  child.stdin.end('quit\n')
  const code = await new Promise((resolve) => {
    if (child.exitCode !== null) resolve(child.exitCode)
    else child.on('exit', resolve)
  })
  if (code !== 0 && !failed) {
    failed = true
    console.error(`FAIL: fixture exited with ${code}`)
  }
  rmSync(profile, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
