// The shell against the real daemon as things happen around it: the drive
// mounted and unmounted from the command line, a mount that cannot work,
// the daemon stopped and started again, the browser's back and forward,
// the keyboard on the sub-tabs, and the celebration's own clock.
//
// Usage: shell_live.mjs <daemon binary> <web app folder>
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { Daemon, curl, forgetSince, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('shell_live.mjs <daemon binary> <web app folder>')
const { daemonBin } = browser
const { root, cleanup } = scratch('halvora-live-')
const port = await freePort()
const daemon = new Daemon(daemonBin, root, port, { env: { HV_AUTOMOUNT_PERIOD_MS: '600000' } })
const RECOVERY = ['/api/mac/offload/status', '/api/dev/job', '/api/dev/rebuild/job']

let other
const ok = 'mount events, a failed mount, a restart, history, keys and the celebration clock'
await runPageTest(ok, { browser, daemon, cleanup, teardown: () => other?.stop(), log: 'all', cleanStop: true }, async (t) => {
  await daemon.start()
  const { page, problems, expectText } = await t.open()
  const heading = (name) => page.getByRole('heading', { name, level: 1 }).waitFor({ timeout: 10000 })
  await expectText('connection-state', 'Connected')
  await expectText('mount-state', 'Mounted')

  // Every page of the sidebar is in sight on a 1280×800 window, the last
  // ones included, without scrolling a list whose bar is hidden.
  await page.setViewportSize({ width: 1280, height: 800 })
  for (const name of ['Tiering Rules', 'Setup']) {
    const box = await page.getByRole('link', { name, exact: true }).boundingBox()
    const nav = await page.getByRole('navigation', { name: 'Main' }).boundingBox()
    if (!box || !nav || box.y < nav.y || box.y + box.height > nav.y + nav.height) {
      throw new Error(`the sidebar's "${name}" is out of sight at 1280×800: ${JSON.stringify({ box, nav })}`)
    }
  }

  // With the page's clock stopped the status poll never runs, so only the
  // daemon's "mount" event can bring a change made elsewhere to the sidebar.
  await page.clock.install()
  await page.reload()
  await expectText('mount-state', 'Mounted')
  await page.clock.pauseAt(Date.now() + 1000)
  await curl(['-X', 'POST', `${daemon.url}/api/unmount`])
  await expectText('mount-state', 'Off')
  await curl(['-X', 'POST', `${daemon.url}/api/mount`])
  await expectText('mount-state', 'Mounted')
  await page.clock.resume()

  // Back and forward walk the pages and sub-tabs visited; the sidebar's
  // links and the sub-tab bar both leave a step in the history.
  await page.getByRole('link', { name: 'Developer' }).click()
  await heading('Developer')
  const tabs = page.getByRole('tablist').first()
  const firstTab = tabs.getByRole('tab').first()
  await firstTab.focus()
  await page.keyboard.press('End')
  const last = await tabs.getByRole('tab').last().getAttribute('id')
  await page.locator(`#${last}[aria-selected="true"]`).waitFor({ timeout: 5000 })
  await page.keyboard.press('Home')
  const first = await firstTab.getAttribute('id')
  await page.locator(`#${first}[aria-selected="true"]`).waitFor({ timeout: 5000 })
  await page.keyboard.press('ArrowLeft')
  await page.locator(`#${last}[aria-selected="true"]`).waitFor({ timeout: 5000 })
  await page.keyboard.press('ArrowRight')
  await page.locator(`#${first}[aria-selected="true"]`).waitFor({ timeout: 5000 })
  const focused = await page.evaluate(() => document.activeElement?.id)
  if (focused !== first) throw new Error(`the arrow keys left the focus on ${focused}, not the chosen tab ${first}`)
  await page.getByRole('link', { name: 'Activity' }).click()
  await heading('Activity')
  await page.goBack()
  await heading('Developer')
  await page.locator(`#${first}[aria-selected="true"]`).waitFor({ timeout: 5000 })
  await page.goBack()
  await page.locator(`#${last}[aria-selected="true"]`).waitFor({ timeout: 5000 })
  await page.goForward()
  await page.goForward()
  await heading('Activity')

  // The daemon goes away: the banner says so. It comes back on the same
  // port: "Connected" again, and the running jobs are asked for again, in
  // their order (a route that does not answer ends the round).
  const seenBeforeStop = problems.length
  await daemon.stop()
  await page.getByRole('alert').filter({ hasText: 'Can’t reach the Halvora service' }).waitFor({ timeout: 20000 })
  await expectText('connection-state', 'Reconnecting')
  // An action that finds no daemon says so through the banner alone: no
  // second alert with the browser's raw words.
  await page.getByRole('link', { name: 'Files', exact: true }).click()
  await heading('Files')
  await page.getByRole('button', { name: 'Sync Now' }).click()
  await page.waitForTimeout(1000)
  const alerts = await page.getByRole('alert').allInnerTexts()
  if (alerts.length !== 1 || /Failed to fetch/.test(alerts.join(' '))) throw new Error(`with the daemon away the page showed ${JSON.stringify(alerts)}`)
  const asked = []
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname
    if (RECOVERY.includes(path)) asked.push(path)
  })
  await daemon.start()
  await page.getByTestId('connection-state').filter({ hasText: 'Connected' }).waitFor({ timeout: 30000 })
  await until(() => asked.length > 0, 10000, 'no running job was asked for after the reconnection')
  await page.waitForTimeout(500)
  if (asked.some((p, i) => p !== RECOVERY[i])) throw new Error(`the recovery asked out of order: ${asked.join(', ')}`)
  const banner = page.getByRole('alert').filter({ hasText: 'Can’t reach the Halvora service' })
  if ((await banner.count()) > 0) throw new Error('the banner stayed after the daemon came back')
  // The refused loads while the daemon was away, and the routes no job
  // lives behind yet, are what this step is about.
  forgetSince(problems, seenBeforeStop, /ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|Failed to load resource|status of 404/)

  // The celebration closes by itself after ten seconds of the page's time,
  // and throws no confetti when the system asks for less motion.
  await page.emulateMedia({ reducedMotion: 'reduce' })
  // The page's time stands still from here and moves only when told to;
  // the status and the demonstration still arrive over the network.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000)
  await page.goto(`${daemon.url}/#celebrate-demo`)
  await page.reload()
  const dialog = page.getByRole('dialog', { name: '23 folders cleaned up' })
  await dialog.waitFor({ timeout: 10000 })
  await page.clock.runFor(700)
  const painted = await page.evaluate(() =>
    [...document.querySelectorAll('canvas')].some((c) => {
      const d = c.getContext('2d')?.getImageData(0, 0, c.width, c.height).data ?? []
      for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) return true
      return false
    }),
  )
  if (painted) throw new Error('confetti was drawn under reduced motion')
  await page.clock.runFor(9000)
  if (!(await dialog.isVisible())) throw new Error('the celebration closed before ten seconds')
  await page.clock.runFor(500)
  await dialog.waitFor({ state: 'detached', timeout: 5000 })

  if (problems.length > 0) throw new Error(problems.join('\n'))
  const seenBeforeOther = problems.length

  // A mount folder that cannot exist (under a regular file): the daemon's
  // own words reach the sidebar.
  const blocked = join(root, 'not-a-folder')
  writeFileSync(blocked, 'a file')
  const port2 = await freePort()
  other = new Daemon(daemonBin, join(root, 'second'), port2, { mount: join(blocked, 'Halvora') })
  mkdirSync(join(root, 'second', 'home'), { recursive: true })
  await other.start()
  // With the page's clock still stopped only the event stream can bring
  // the failure, so the mount is asked for once the stream is open, which
  // the page marks by asking for the running jobs.
  const streamOpen = page.waitForRequest((r) => r.url() === `${other.url}${RECOVERY[0]}`, { timeout: 30000 })
  await page.goto(other.url)
  await streamOpen
  await curl(['-X', 'POST', `${other.url}/api/mount`]).catch(() => {})
  const said = await until(
    async () => {
      const n = await page.getByTestId('mount-error').count()
      return n > 0 ? page.getByTestId('mount-error').innerText() : null
    },
    20000,
    'no mount error reached the sidebar',
  )
  const status = JSON.parse(await curl([`${other.url}/api/status`]))
  const expected = status?.mount?.last_error
  if (!expected || said.trim() !== expected.trim()) {
    throw new Error(`the sidebar says "${said}", the daemon said "${expected}"`)
  }
  // This page now follows a daemon whose mount fails; what it logs about
  // that is the step's subject, checked above through the sidebar.
  forgetSince(problems, seenBeforeOther, /./)
})
