// The Developer page against the real daemon on a fake home: the idle rule
// follows the threshold at once and one save reaches the daemon after the
// last change; a confirmed clean runs with live progress and celebrates;
// the Cleaned tab reinstalls through the login shell with the output shown
// as text; the sandbox cannot archive; Docker shows its real state on this
// machine, and Xcode, which only a Mac has, no tab.
//
// Usage: dev_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { chmodSync, existsSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('dev_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
mkdirSync(shots, { recursive: true })
const { root, home, cleanup } = scratch('halvora-dev-')
const port = await freePort()

// A fake login shell that runs the command it is given with our PATH, and a
// fake npm that recreates node_modules and prints markup, which the page
// must show as text.
const bin = join(root, 'bin')
mkdirSync(bin)
writeFileSync(join(bin, 'fakeshell'), '#!/bin/sh\nexec /bin/sh -c "$2"\n')
writeFileSync(join(bin, 'npm'), '#!/bin/sh\nmkdir -p node_modules && echo back > node_modules/.restored\necho "<b>x</b>"\n')
chmodSync(join(bin, 'fakeshell'), 0o755)
chmodSync(join(bin, 'npm'), 0o755)
const daemon = new Daemon(browser.daemonBin, root, port, {
  env: { SHELL: join(bin, 'fakeshell'), PATH: `${bin}:${process.env.PATH}` },
})

// A project last changed 120 days ago with a few MB of node_modules.
const project = join(home, 'Code', 'site')
const modules = join(project, 'node_modules')
mkdirSync(join(modules, 'left-pad'), { recursive: true })
writeFileSync(join(project, 'package.json'), '{"name":"site","version":"1.0.0"}\n')
writeFileSync(join(project, 'index.js'), 'console.log("site")\n')
writeFileSync(join(modules, 'left-pad', 'index.js'), Buffer.alloc(3 * 1024 * 1024, 'x'))
const old = Date.now() / 1000 - 120 * 86400
for (const p of [join(project, 'package.json'), join(project, 'index.js'), join(modules, 'left-pad', 'index.js'), join(modules, 'left-pad'), modules, project]) {
  utimesSync(p, old, old)
}

await runPageTest('the Developer page follows the threshold, cleans, reinstalls and shows the tools’ states', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })
  const saves = []
  const progressPolls = []
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/dev/auto')) saves.push({ at: Date.now(), body: r.postData() })
    if (r.url().includes('/api/clean/progress?kind=dev')) progressPolls.push(Date.now())
  })
  // What the clean's request got, for a failure to show.
  const cleans = []
  page.on('requestfinished', async (r) => {
    if (!r.url().endsWith('/api/dev/clean')) return
    const res = await r.response()
    cleans.push(`${res?.status()} ${await res?.text().catch(() => '')}`)
  })
  page.on('requestfailed', (r) => {
    if (r.url().endsWith('/api/dev/clean')) cleans.push(`failed: ${r.failure()?.errorText}`)
  })
  const axe = (label) => t.axe(page, label)

  await page.goto(`${daemon.url}/#dev/build`)
  const row = page.getByTestId('dev-row').filter({ hasText: 'site / node_modules' })
  const idleBadge = row.getByText('Idle', { exact: true })
  await idleBadge.waitFor({ timeout: 60000 })
  await page.screenshot({ path: join(shots, 'dev-build-desktop.png') })
  await axe('Build files')

  // Two quick changes of the threshold: the page follows at once, and the
  // daemon gets one save with the last value, no sooner than 400 ms later.
  await page.locator('#tab-auto').click()
  await page.getByRole('button', { name: '6 months' }).waitFor({ timeout: 10000 })
  const before = saves.length
  const t0 = Date.now()
  await page.evaluate(() => {
    const press = (name) => [...document.querySelectorAll('button')].find((b) => b.textContent === name).click()
    press('2 months')
    press('6 months')
  })
  await page.getByText('≈ 6 months').waitFor({ timeout: 10000 })
  await until(() => saves.length > before, 30000, 'no threshold save reached the daemon')
  if (saves[before].at - t0 < 400) throw new Error(`the threshold was saved ${saves[before].at - t0} ms after the change`)
  if (JSON.parse(saves[before].body).days !== 180) throw new Error(`saved ${saves[before].body}`)
  await page.locator('#tab-build').click()
  await row.waitFor({ timeout: 10000 })
  await until(async () => (await idleBadge.count()) === 0, 10000, 'the row stayed idle at 180 days')
  await page.locator('#tab-auto').click()
  await page.getByRole('button', { name: '90 days · default' }).click()
  // 90 days is written as three months, so the approximation shows.
  await page.getByText('≈ 3 months').waitFor({ timeout: 30000 })
  await page.screenshot({ path: join(shots, 'dev-auto-desktop.png') })
  await axe('Auto-clean')
  await page.locator('#tab-build').click()
  await idleBadge.waitFor({ timeout: 10000 })
  await until(() => saves.length === before + 2, 30000, () => `threshold saves: ${saves.length - before}`)

  // A confirmed clean with live progress, then the celebration.
  await page.getByRole('checkbox', { name: 'Select site node_modules' }).click()
  await page.getByRole('button', { name: 'Clean Up…' }).click()
  const confirm = page.getByRole('alertdialog')
  await confirm.getByText('site / node_modules').waitFor({ timeout: 10000 })
  // A clean with nothing to read shows "Done" for about half a second and
  // gives way to the celebration: the page notes it when it is drawn, as a
  // test looking now and then on a busy machine can miss it.
  await page.evaluate(() => {
    window.__sawDone = false
    const look = () => {
      if (document.querySelector('[role="dialog"][aria-label="Done"]')) window.__sawDone = true
    }
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-label'] })
  })
  await confirm.getByRole('button', { name: 'Clean up' }).click()
  await page.getByRole('dialog', { name: '1 folder cleaned up' }).waitFor({ timeout: 120000 }).catch(async (e) => {
    const alerts = await page.getByRole('alert').allTextContents().catch(() => [])
    throw new Error(`no celebration after the clean (its requests: ${JSON.stringify(cleans)}; alerts shown: ${JSON.stringify(alerts)}; progress polls: ${progressPolls.length}): ${e.message}`)
  })
  if (!(await page.evaluate(() => window.__sawDone))) throw new Error('the clean ended without its Done dialog')
  if (progressPolls.length === 0) throw new Error('the clean-up progress was never asked for')
  if (existsSync(modules)) throw new Error('node_modules is still there after the clean')
  await page.keyboard.press('Escape')

  // Cleaned: reinstall the project; the output is shown as text.
  await page.locator('#tab-cleaned').click()
  const group = page.getByTestId('cleaned-project').filter({ hasText: 'site' })
  await group.getByRole('button', { name: 'Reinstall' }).click()
  await page.getByTestId('rebuild-output').filter({ hasText: '<b>x</b>' }).waitFor({ timeout: 60000 })
  if ((await page.getByTestId('rebuild-output').locator('b').count()) !== 0) throw new Error('the output was rendered as markup')
  await group.getByRole('button', { name: 'Done' }).waitFor({ timeout: 60000 })
  await group.getByRole('button', { name: 'Show site folders' }).click()
  await group.getByTestId('cleaned-row').getByText('Back', { exact: true }).waitFor({ timeout: 10000 })
  if (!existsSync(join(modules, '.restored'))) throw new Error('the reinstall did not run in the project')
  await page.screenshot({ path: join(shots, 'dev-cleaned-desktop.png') })
  await axe('Cleaned')

  // The sandbox: archiving is impossible and says why.
  await page.locator('#tab-archive').click()
  await page.getByText('Connect Google Drive to archive projects').waitFor({ timeout: 10000 })
  const archiveButtons = page.getByRole('button', { name: 'Archive', exact: true })
  for (let i = 0; i < (await archiveButtons.count()); i++) {
    if (await archiveButtons.nth(i).isEnabled()) throw new Error('an Archive button is enabled in the sandbox')
  }

  // Xcode exists only on a Mac: this system gets no tab for it. Docker is
  // missing or has no engine running.
  if ((await page.locator('#tab-xcode').count()) !== 0) throw new Error('the Developer page offers Xcode here')
  await page.locator('#tab-docker').click()
  await page.getByText(/^(Docker isn’t installed on this computer\.|Docker isn’t running)$/).waitFor({ timeout: 60000 })
  await axe('Docker')

  await page.setViewportSize({ width: 390, height: 844 })
  await page.locator('#tab-build').click()
  await page.screenshot({ path: join(shots, 'dev-build-phone.png') })
})
