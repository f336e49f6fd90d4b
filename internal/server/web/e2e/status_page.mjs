// Loads the dashboard page served by the real server (the fixture binary
// given as the first argument, with fake pieces behind it) in headless
// Chromium, and checks that it shows the daemon's status and the live
// events. Exit status 77 means Chromium is not installed here.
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
  console.log(`skipped: ${CHROMIUM} is not installed`)
  process.exit(77)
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
  // The status object, rendered.
  await expectText('active-provider', 'simulated')
  await expectText('mount-state', 'Mounted')
  await expectText('quota-free', 'TB')
  // The live stream: connected, then a published event appears.
  await expectText('stream-state', 'Live')
  await expectText('event-list', 'Live stream connected')
  child.stdin.write('publish sync Seen <b>by</b> the browser\n')
  await expectText('event-list', 'Seen <b>by</b> the browser')

  // A page that loads any path shows the same app.
  const deep = await page.goto(`http://127.0.0.1:${port}/api/not-a-route`)
  if (deep?.status() !== 200) throw new Error(`unmatched path answered ${deep?.status()}`)
  await expectText('active-provider', 'simulated')

  if (problems.length > 0) throw new Error(problems.join('\n'))
  console.log('ok: the page shows the status and the live events')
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
