// The Startup Items page against the real daemon on a fake home whose
// Library/LaunchAgents holds a few agents: the counts and filters, a switch
// turned off and on through the launchctl stand-in, a switch the stand-in
// refuses (the daemon's error shown, the switch left as it was), and a
// left-behind agent removed after a confirmation that names its program.
//
// Usage: startup_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { atPhoneSize, Daemon, expectFullWidthTitle, forgetSince, freePort, loadBrowser, runPageTest, scratch } from './harness.mjs'

const browser = await loadBrowser('startup_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest

const { root, home, cleanup } = scratch('halvora-startup-')
const agents = join(home, 'Library', 'LaunchAgents')
mkdirSync(agents, { recursive: true })

const xml = (v) => String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
function plist(label, body) {
  const path = join(agents, `${label}.plist`)
  writeFileSync(
    path,
    `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>Label</key><string>${xml(label)}</string>${body}</dict></plist>
`,
  )
  return path
}
// Programs that end at once, so a job the stand-in starts leaves nothing behind.
plist('com.acme.sync', '<key>Program</key><string>/bin/true</string><key>StartInterval</key><integer>3600</integer>')
plist('com.zeta.updater', '<key>Program</key><string>/bin/true</string><key>Disabled</key><true/>')
const gone = plist('com.gone.helper', '<key>Program</key><string>/Applications/Gone.app/Contents/MacOS/helper</string><key>RunAtLoad</key><true/>')
plist('com.halvora.daemon', '<key>Program</key><string>/bin/true</string><key>KeepAlive</key><true/>')

const port = await freePort()
const env = { HV_LAUNCHCTL_STATE: join(root, 'launchctl.json') }
const daemon = new Daemon(browser.daemonBin, root, port, { env })

await runPageTest(`startup items listed, filtered, switched, refused and removed; screenshots in ${shots}`, { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page, problems } = await t.open()
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`${daemon.url}/#startup`)
  await page.reload()
  const list = page.getByTestId('startup-list')
  const row = (label) => list.locator(`[data-label="${label}"]`)
  const rows = async () => list.getByTestId('startup-item').evaluateAll((els) => els.map((e) => e.getAttribute('data-label')))
  await row('com.acme.sync').waitFor({ timeout: 30000 })

  // Counts, the hero's figures and each filter.
  const filters = page.getByRole('tablist', { name: 'Show items' })
  await filters.getByRole('tab', { name: 'All 4' }).waitFor({ timeout: 10000 })
  await filters.getByRole('tab', { name: 'Running 0' }).waitFor({ timeout: 10000 })
  await page.getByText('4 items', { exact: true }).waitFor({ timeout: 10000 })
  await page.getByText('0 running now · 1 turned off').waitFor({ timeout: 10000 })
  await filters.getByRole('tab', { name: 'Left behind 1' }).click()
  const left = await rows()
  if (left.join() !== 'com.gone.helper') throw new Error(`the left-behind filter shows ${left}`)
  await row('com.gone.helper').getByText('/Applications/Gone.app/Contents/MacOS/helper is gone').waitFor({ timeout: 5000 })
  await filters.getByRole('tab', { name: 'Running 0' }).click()
  await page.getByRole('heading', { name: 'Nothing here' }).waitFor({ timeout: 5000 })
  await filters.getByRole('tab', { name: 'All 4' }).click()
  if ((await rows()).length !== 4) throw new Error(`all shows ${await rows()}`)
  // The app's own agent is locked: no switch, " Needed" with the reason.
  const own = row('com.halvora.daemon')
  await own.getByText('Needed').waitFor({ timeout: 5000 })
  if ((await own.getByRole('switch').count()) !== 0) throw new Error('the app’s own agent has a switch')
  if ((await row('com.zeta.updater').getByRole('switch').getAttribute('aria-checked')) !== 'false') {
    throw new Error('a disabled agent shows switched on')
  }

  await t.audit(page, shots, 'startup', (p) => p.getByTestId('startup-list').waitFor({ timeout: 10000 }))
  await atPhoneSize(page, () => expectFullWidthTitle(page, 'Startup Items'))

  // Off and on again through the stand-in; each answer is the new list.
  const acme = row('com.acme.sync').getByRole('switch')
  await page.getByRole('switch', { name: 'Turn off Acme (com.acme.sync)' }).click()
  await page.getByRole('status').filter({ hasText: 'Acme is turned off and won’t start again' }).waitFor({ timeout: 60000 })
  await row('com.acme.sync').locator('[role="switch"][aria-checked="false"]').waitFor({ timeout: 10000 })
  await page.getByText('0 running now · 2 turned off').waitFor({ timeout: 10000 })
  await page.getByRole('switch', { name: 'Turn on Acme (com.acme.sync)' }).click()
  await page.getByRole('status').filter({ hasText: 'Acme can start again' }).waitFor({ timeout: 60000 })
  await row('com.acme.sync').locator('[role="switch"][aria-checked="true"]').waitFor({ timeout: 10000 })

  // A left-behind agent: the dialog names the program; its file goes.
  await row('com.gone.helper').getByRole('button', { name: 'Remove…' }).click()
  const dialog = page.getByRole('alertdialog', { name: 'Remove com.gone.helper?' })
  await dialog.getByText('The program it starts (/Applications/Gone.app/Contents/MacOS/helper) is no longer on this computer').waitFor({ timeout: 5000 })
  await dialog.getByRole('button', { name: 'Remove' }).click()
  await page.getByRole('status').filter({ hasText: 'Removed com.gone.helper' }).waitFor({ timeout: 60000 })
  await row('com.gone.helper').waitFor({ state: 'detached', timeout: 10000 })
  if (existsSync(gone)) throw new Error('the left-behind agent’s file is still there')
  await filters.getByRole('tab', { name: 'Left behind 0' }).click()
  await page.getByRole('heading', { name: 'Nothing left behind' }).waitFor({ timeout: 5000 })
  await filters.getByRole('tab', { name: 'All 3' }).click()

  // A switch the stand-in refuses: the daemon's words, the switch unchanged.
  const seen = problems.length
  if (!(await daemon.stop())) throw new Error('the daemon did not stop cleanly')
  daemon.env = { ...env, HV_LAUNCHCTL_FAIL: 'disable,enable' }
  await daemon.start()
  await page.reload()
  await acme.waitFor({ timeout: 30000 })
  await page.getByRole('switch', { name: 'Turn off Acme (com.acme.sync)' }).click()
  await page.getByRole('alert').filter({ hasText: 'Operation not permitted' }).waitFor({ timeout: 60000 })
  if ((await acme.getAttribute('aria-checked')) !== 'true') throw new Error('a refused switch changed on screen')
  // The polls while the daemon was away and the refused request are the
  // failed loads this step caused.
  forgetSince(problems, seen, /net::ERR_|status of 400/)
})
