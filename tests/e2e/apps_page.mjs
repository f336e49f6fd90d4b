// The Applications page against the real daemon on a fake home with three
// app bundles: one last used 31 days ago (by its preferences file), one with
// no usage record, and one running from inside its bundle. The threshold
// decides "Unused" and survives a reload, the running app cannot be chosen,
// a missing icon becomes the letter tile (with no failed load logged), the data switch changes the
// title's size, and an uninstall removes the bundle; the sandbox cannot
// archive.
//
// Usage: apps_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { appBundle, Daemon, freePort, infoPlist, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('apps_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
mkdirSync(shots, { recursive: true })
const { root, home, cleanup } = scratch('halvora-apps-')
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

const used = appBundle(home, 'Quill', 'com.example.quill')
appBundle(home, 'Fresh', 'com.example.fresh')
const busy = appBundle(home, 'Busy', 'com.example.busy')
const lib = join(home, 'Library')
mkdirSync(join(lib, 'Preferences'), { recursive: true })
const support = join(lib, 'Application Support', 'com.example.quill')
mkdirSync(support, { recursive: true })
writeFileSync(join(support, 'data.bin'), Buffer.alloc(2 * 1024 * 1024, 'q'))
const prefs = join(lib, 'Preferences', 'com.example.quill.plist')
writeFileSync(prefs, infoPlist('com.example.quill'))
const monthAgo = Date.now() / 1000 - 31 * 86400
for (const p of [join(support, 'data.bin'), support, prefs]) utimesSync(p, monthAgo, monthAgo)
// Busy runs a copy of sleep from inside its bundle.
const busyExe = join(busy, 'Contents', 'MacOS', 'Busy')
copyFileSync('/bin/sleep', busyExe)
const sleeper = spawn(busyExe, ['600'], { stdio: 'ignore' })

const teardown = () => sleeper.kill('SIGKILL')
await runPageTest('the Applications page follows the threshold, guards running apps and uninstalls', { browser, daemon, cleanup, teardown }, async (t) => {
  await daemon.start()
  const { page } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })
  // The fixture's bundles have no icon: their icons answer "nothing to
  // show", never a failed load the browser logs.
  const notFound = []
  page.on('response', (r) => {
    if (r.status() === 404) notFound.push(r.url())
  })
  const axe = (label) => t.axe(page, label)

  await page.goto(`${daemon.url}/#apps/all`)
  const row = (name) => page.getByTestId('app-row').filter({ has: page.getByText(name, { exact: true }) })
  await row('Busy').getByText('In use').waitFor({ timeout: 60000 })
  await row('Fresh').getByText('No usage record').waitFor({ timeout: 10000 })

  // 31 days: unused at 30 days, not at 90; the choice survives a reload.
  await page.getByRole('radio', { name: '30 days' }).click()
  await row('Quill').getByText('Unused', { exact: true }).waitFor({ timeout: 10000 })
  await page.getByRole('radio', { name: '90 days' }).click()
  await until(async () => (await row('Quill').getByText('Unused', { exact: true }).count()) === 0, 10000, 'Quill stayed unused at 90 days')
  await page.getByRole('radio', { name: '30 days' }).click()
  await page.reload()
  await row('Quill').getByText('Unused', { exact: true }).waitFor({ timeout: 30000 })
  if ((await row('Fresh').getByText('Unused', { exact: true }).count()) !== 0) throw new Error('an app with no usage record shows as unused')

  // No icon: the letter tile.
  await until(async () => (await page.getByTestId('app-row').locator('img').count()) === 0, 30000, 'an icon that failed stayed an image')

  // The running app has no box and select-all passes it by.
  if ((await page.getByRole('checkbox', { name: 'Select Busy' }).count()) !== 0) throw new Error('the running app has a check box')
  await page.getByRole('checkbox', { name: 'Select all apps' }).click()
  await page.getByText('2 apps selected').waitFor({ timeout: 10000 })
  await page.screenshot({ path: join(shots, 'apps-desktop.png') })
  await axe('All apps')
  await page.getByRole('button', { name: 'Clear', exact: true }).click()

  // The sandbox: archiving is off and the Archived tab says why.
  if (await row('Quill').getByRole('button', { name: 'Connect Google Drive to archive' }).isEnabled()) throw new Error('archive is enabled in the sandbox')

  // Uninstall Quill: the data switch lowers the title's size.
  await row('Quill').getByRole('button', { name: 'Uninstall Quill' }).click()
  const dialog = page.getByRole('alertdialog')
  const title = dialog.getByRole('heading')
  await title.waitFor({ timeout: 10000 })
  const withData = await title.innerText()
  await dialog.getByRole('switch', { name: 'Also remove app data' }).click()
  await until(async () => (await title.innerText()) !== withData, 10000, 'the title kept its size with the data switch off')
  const without = await title.innerText()
  if (!/^Uninstall 1 app and free .+\?$/.test(without) || !withData.includes('2.0 MB')) throw new Error(`titles: "${withData}" then "${without}"`)
  await dialog.getByRole('switch', { name: 'Also remove app data' }).click()
  await dialog.getByRole('button', { name: 'Uninstall' }).click()
  await page.getByRole('dialog', { name: '1 app uninstalled' }).waitFor({ timeout: 60000 })
  if (existsSync(used)) throw new Error('the bundle is still there')
  await page.keyboard.press('Escape')

  await page.locator('#tab-archived').click()
  await page.getByText('Connect Google Drive to archive apps').waitFor({ timeout: 10000 })
  await page.setViewportSize({ width: 390, height: 844 })
  await page.locator('#tab-all').click()
  await page.screenshot({ path: join(shots, 'apps-phone.png') })
  if (notFound.length > 0) throw new Error(`404 answers: ${notFound.join(', ')}`)
})
