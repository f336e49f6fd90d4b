// The Autopilot page against the real daemon on a fake home with an old
// installer in Downloads. Checked: the fresh page ("Off", "Not yet", two
// "—", Run Now disabled); a switch saves and shows the new preview; a change
// of days posts all four rules; Run Now asks first, naming what will go,
// then deletes the installer and says so; the sandbox cloud on the home's
// disk is named as the reason nothing moves; a moving rule without Google
// Drive shows the callout; a refused save goes back to the daemon's answer;
// a stored day count that is not one of the choices selects none.
//
// Usage: autopilot_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { existsSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { atPhoneSize, curl, Daemon, forgetSince, freePort, loadBrowser, runPageTest, scratch } from './harness.mjs'

const browser = await loadBrowser('autopilot_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest

const { root, home, cleanup } = scratch('halvora-autopilot-')
mkdirSync(join(home, 'Downloads'), { recursive: true })
const installer = join(home, 'Downloads', 'Setup.dmg')
writeFileSync(installer, Buffer.alloc(2 << 20, 1))
const old = Date.now() / 1000 - 40 * 86400
utimesSync(installer, old, old)

const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

await runPageTest(`autopilot rules saved, previewed, run and refused; screenshots in ${shots}`, { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page, problems } = await t.open()
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`${daemon.url}/#autopilot`)
  await page.reload()
  const rules = page.getByTestId('autopilot-rules')
  await rules.waitFor({ timeout: 30000 })

  // Fresh: nothing on, never run.
  await page.getByText('Off', { exact: true }).waitFor({ timeout: 10000 })
  await page.getByText('Not yet', { exact: true }).waitFor({ timeout: 10000 })
  if ((await page.getByText('—', { exact: true }).count()) !== 2) throw new Error('the fresh page does not show two "—"')
  const runNow = page.getByRole('button', { name: 'Run Now' })
  if (!(await runNow.isDisabled())) throw new Error('Run Now is enabled with every rule off')
  // The sandbox cloud lives in the cache folder, on the disk it would free.
  await page
    .getByTestId('autopilot-moves-off')
    .filter({ hasText: 'the simulated cloud is on this disk; moving files there frees nothing' })
    .waitFor({ timeout: 10000 })

  // The installer rule: saved at once, its preview from the reply.
  await page.getByRole('switch', { name: 'Delete old installers' }).click()
  await page.getByTestId('preview-installers').filter({ hasText: 'Today it would delete 1 file, 2.0 MB' }).waitFor({ timeout: 30000 })
  await page.getByText('1 rule on', { exact: true }).waitFor({ timeout: 10000 })
  if ((await page.getByText('Moving files needs Google Drive and the mounted drive').count()) !== 0) {
    throw new Error('the cloud callout shows for the installer rule alone')
  }

  // A change of days posts the whole settings object.
  const posted = page.waitForRequest((r) => r.url().endsWith('/api/autopilot') && r.method() === 'POST')
  await rules.locator('[data-rule="downloads"]').getByRole('tab', { name: '180 days' }).click()
  const body = JSON.parse((await posted).postData() ?? '{}')
  for (const k of ['screenshots', 'downloads', 'installers', 'low_space']) {
    if (typeof body[k]?.enabled !== 'boolean' || typeof body[k]?.days !== 'number') throw new Error(`the save lacks ${k}: ${JSON.stringify(body)}`)
  }
  if (body.downloads.days !== 180 || body.installers.enabled !== true) throw new Error(`the save sent ${JSON.stringify(body)}`)
  await rules.locator('[data-rule="downloads"] [role="tab"][aria-selected="true"]').filter({ hasText: '180 days' }).waitFor({ timeout: 10000 })

  await t.audit(page, shots, 'autopilot', () => rules.waitFor({ timeout: 10000 }))
  // On a phone each day choice stays on one line inside its pill.
  await atPhoneSize(page, async () => {
    const spilled = await rules.locator('[role="tab"]').evaluateAll((tabs) =>
      tabs.filter((b) => b.scrollHeight > b.clientHeight + 1 || b.scrollWidth > b.clientWidth + 1).map((b) => b.textContent),
    )
    if (spilled.length > 0) throw new Error(`day choices spill out of their pills on a phone: ${spilled.join(', ')}`)
  })

  // Run Now asks first and names what the installer rule will delete.
  await runNow.click()
  const dialog = page.getByRole('alertdialog', { name: 'Run Autopilot now?' })
  await dialog.getByText('Delete old installers: Deletes permanently — 1 file, 2.0 MB').waitFor({ timeout: 5000 })
  await dialog.getByRole('button', { name: 'Run Now' }).click()
  await page.getByRole('status').filter({ hasText: 'Autopilot deleted 2.0 MB of installers' }).waitFor({ timeout: 120000 })
  if (existsSync(installer)) throw new Error('the installer is still in Downloads')

  // A rule that moves files, in the sandbox without Google Drive: the callout.
  await page.getByRole('switch', { name: 'Move old screenshots to the cloud' }).click()
  await page.getByText('Moving files needs Google Drive and the mounted drive').waitFor({ timeout: 30000 })

  // A refused save: its error, and the switch back as the daemon has it.
  const seen = problems.length
  await page.route('**/api/autopilot', (r) =>
    r.request().method() === 'POST' ? r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"save refused"}' }) : r.continue(),
  )
  const low = page.getByRole('switch', { name: 'Make room when space runs low' })
  await low.click()
  await page.getByRole('alert').filter({ hasText: 'save refused' }).waitFor({ timeout: 10000 })
  await page.locator('[role="switch"][aria-checked="false"][aria-label="Make room when space runs low"]').waitFor({ timeout: 10000 })
  await page.unroute('**/api/autopilot')
  forgetSince(problems, seen, /status of 500/)

  // A stored day count that is none of the three choices selects none of
  // them, and the description says the stored count.
  const { settings } = JSON.parse(await curl([`${daemon.url}/api/autopilot`]))
  settings.downloads.days = 45
  await curl(['-X', 'POST', '-H', 'Content-Type: application/json', '--data', JSON.stringify(settings), `${daemon.url}/api/autopilot`])
  await page.reload()
  const downloads = rules.locator('[data-rule="downloads"]')
  await downloads.getByText('haven’t opened for 45 days', { exact: false }).waitFor({ timeout: 30000 })
  const chosen = await downloads.locator('[role="tab"][aria-selected="true"]').allTextContents()
  if (chosen.length !== 0) throw new Error(`a stored 45 days selects ${chosen}`)
})
