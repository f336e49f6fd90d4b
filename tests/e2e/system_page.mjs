// The System Junk page against the real daemon on a fake home: an item
// unticked in a preselected category and an item ticked in an unselected
// one reach the daemon as the kept paths, the clean removes only the
// others, and the weekly switch keeps its new state after a reload.
//
// Usage: system_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { existsSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { atPhoneSize, Daemon, expectFullWidthTitle, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('system_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
mkdirSync(shots, { recursive: true })
const { root, home, cleanup } = scratch('halvora-system-')
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

// Three app logs (a preselected category) and two installers ten days old
// in Downloads (a category the user has to pick).
const logs = join(home, 'Library', 'Logs')
const downloads = join(home, 'Downloads')
mkdirSync(logs, { recursive: true })
mkdirSync(downloads, { recursive: true })
const log = (name) => join(logs, name)
const dmg = (name) => join(downloads, name)
for (const name of ['alpha.log', 'beta.log', 'gamma.log']) writeFileSync(log(name), Buffer.alloc(96 * 1024, 'l'))
const tenDaysAgo = Date.now() / 1000 - 10 * 86400
for (const name of ['Tool-1.0.dmg', 'Tool-2.0.dmg']) {
  writeFileSync(dmg(name), Buffer.alloc(512 * 1024, 'd'))
  utimesSync(dmg(name), tenDaysAgo, tenDaysAgo)
}

await runPageTest('the System Junk page sends the kept items, cleans only the rest and saves the weekly switch', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })
  const cleans = []
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/system/clean')) cleans.push(JSON.parse(r.postData() ?? '{}'))
  })
  const checked = (box) => box.getAttribute('aria-checked')
  const expectChecked = (box, want, what) => until(async () => (await checked(box)) === want, 10000, `${what}: aria-checked is not ${want}`)

  await page.goto(`${daemon.url}/#system`)
  const logsBox = page.getByRole('checkbox', { name: 'Clean Log files' })
  const installersBox = page.getByRole('checkbox', { name: 'Clean Old installers' })
  await logsBox.waitFor({ timeout: 60000 })
  await page.getByText(/kinds of junk · last checked/).waitFor({ timeout: 60000 })
  await expectChecked(logsBox, 'true', 'Log files is preselected')
  await expectChecked(installersBox, 'false', 'Old installers is not preselected')

  // Keep beta.log: the category stays picked, partly.
  await page.getByRole('button', { name: 'Show Log files' }).click()
  const beta = page.getByRole('checkbox', { name: 'Clean beta.log' })
  await expectChecked(beta, 'true', 'beta.log is ticked with its category')
  await beta.click()
  await expectChecked(beta, 'false', 'beta.log after its click')
  await expectChecked(logsBox, 'mixed', 'Log files with one item kept')

  // Ticking one installer picks its category with the other kept.
  await page.getByRole('button', { name: 'Show Old installers' }).click()
  await page.getByRole('checkbox', { name: 'Clean Tool-1.0.dmg' }).click()
  await expectChecked(installersBox, 'mixed', 'Old installers after one item was ticked')
  await expectChecked(page.getByRole('checkbox', { name: 'Clean Tool-2.0.dmg' }), 'false', 'the other installer')
  await t.audit(page, shots, 'system-junk')
  await atPhoneSize(page, () => expectFullWidthTitle(page, 'System Junk'))

  await page.getByRole('button', { name: 'Clean Up…' }).click()
  const confirm = page.getByRole('alertdialog')
  await confirm.getByText('Old installers').waitFor({ timeout: 10000 })
  // The clean is held back a moment: meanwhile its progress covers the
  // whole window, and the sidebar's links cannot be reached under it.
  let release
  const held = new Promise((r) => { release = r })
  await page.route('**/api/system/clean', async (route) => {
    await held
    await route.continue()
  })
  await confirm.getByRole('button', { name: 'Clean Up' }).click()
  await page.getByRole('dialog', { name: 'Removing system junk' }).waitFor({ timeout: 10000 })
  const reachable = await page.getByRole('link', { name: 'Overview', exact: true }).evaluate((a) => {
    const r = a.getBoundingClientRect()
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)
    return hit === a || a.contains(hit)
  })
  release()
  if (reachable) throw new Error('the sidebar stayed live under the clean-up progress')
  await page.getByRole('dialog', { name: 'System junk cleaned' }).waitFor({ timeout: 60000 })
  await page.unroute('**/api/system/clean')

  if (cleans.length !== 1) throw new Error(`${cleans.length} clean requests`)
  const [sent] = cleans
  for (const id of ['user_logs', 'installers']) if (!sent.categories.includes(id)) throw new Error(`"${id}" not sent: ${JSON.stringify(sent)}`)
  const excluded = sent.exclude.map((p) => p.split('/').pop()).sort()
  if (JSON.stringify(excluded) !== JSON.stringify(['Tool-2.0.dmg', 'beta.log'])) throw new Error(`exclude: ${JSON.stringify(sent.exclude)}`)
  const onDisk = Object.fromEntries([log('alpha.log'), log('beta.log'), log('gamma.log'), dmg('Tool-1.0.dmg'), dmg('Tool-2.0.dmg')].map((p) => [p.split('/').pop(), existsSync(p)]))
  const want = { 'alpha.log': false, 'beta.log': true, 'gamma.log': false, 'Tool-1.0.dmg': false, 'Tool-2.0.dmg': true }
  if (JSON.stringify(onDisk) !== JSON.stringify(want)) throw new Error(`left on disk after the clean: ${JSON.stringify(onDisk)}`)
  await page.keyboard.press('Escape')

  // The weekly switch is saved by the daemon, not only shown.
  await page.locator('#tab-auto').click()
  const weekly = page.getByRole('switch', { name: 'Clean up automatically every week' })
  await until(async () => await weekly.isEnabled(), 30000, 'the weekly switch never loaded')
  const was = await checked(weekly)
  const saved = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/system/auto'), { timeout: 30000 })
  await weekly.click()
  if (!(await saved).ok()) throw new Error('the weekly switch was refused')
  const now = was === 'true' ? 'false' : 'true'
  await page.reload()
  await page.locator('#tab-auto').waitFor({ timeout: 60000 })
  if (!(await page.locator('#tab-auto').getAttribute('aria-selected'))?.includes('true')) await page.locator('#tab-auto').click()
  await until(async () => (await weekly.isEnabled()) && (await checked(weekly)) === now, 30000, `the weekly switch is not ${now} after a reload`)
  await t.audit(page, shots, 'system-auto')
})
