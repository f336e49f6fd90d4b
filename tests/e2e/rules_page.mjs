// The Tiering Rules page against the real daemon: the working copy goes
// dirty and clean with a slider, survives a status poll while edited, is
// saved as exactly its ten keys, shows and saves an empty cloud folder as
// "Halvora", ignores a duplicate chip, keeps its bar when a save fails,
// and the start-at-login switch posts at once.
//
// Usage: rules_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { Daemon, curl, forgetProvoked, freePort, loadBrowser, rewriteStatus, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('rules_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
const KEYS = [
  'stale_days', 'cache_cap_gb', 'min_free_disk_percent', 'block_spotlight', 'block_quicklook',
  'gdrive_root_folder', 'auto_offload_mac_folders', 'min_offload_size_mb', 'watched_folders', 'exclude_patterns',
]
const T = 30000

const { root, cleanup } = scratch('halvora-rules-')
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

await runPageTest('rules page', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const settings = async () => JSON.parse(await curl([`${daemon.url}/api/settings`]))
  const put = (body) => curl(['-X', 'PUT', '-H', 'Content-Type: application/json', '-d', JSON.stringify(body), `${daemon.url}/api/settings`])
  await put({ stale_days: 30, cache_cap_gb: 50, exclude_patterns: ['node_modules', 'Docker'] })

  const { page, problems } = await t.open()
  await page.goto(`${daemon.url}/#rules`)
  const bar = page.getByRole('region', { name: 'Unsaved changes' })
  const days = page.getByRole('slider', { name: 'Days before moving to cloud' })
  await until(async () => (await days.inputValue().catch(() => '')) === '30', T, 'the days slider never showed 30')

  // A slider moved and moved back leaves nothing unsaved.
  await days.fill('31')
  await bar.waitFor({ timeout: T })
  await days.fill('30')
  await bar.waitFor({ state: 'hidden', timeout: T })

  // Edited while another client changes a rule: the next poll leaves the
  // user's copy alone; Discard then takes the daemon's values.
  await page.getByRole('slider', { name: 'Local cache limit' }).fill('100')
  await bar.waitFor({ timeout: T })
  await put({ stale_days: 45 })
  await page.waitForResponse((r) => r.url().endsWith('/api/status'), { timeout: T })
  await page.waitForResponse((r) => r.url().endsWith('/api/status'), { timeout: T })
  if ((await days.inputValue()) !== '30') throw new Error('a status poll replaced the copy being edited')
  await bar.getByRole('button', { name: 'Discard' }).click()
  await until(async () => (await days.inputValue()) === '45', T, 'Discard did not bring the daemon’s 45 days')
  await bar.waitFor({ state: 'hidden', timeout: T })

  // A duplicate chip, or a blank one, changes nothing and empties the field.
  await page.getByRole('tab', { name: /Never touch/ }).click()
  const field = page.getByRole('textbox', { name: 'Add a folder name, e.g. Docker' })
  await field.fill('Docker')
  await field.press('Enter')
  if ((await field.inputValue()) !== '') throw new Error('the chip field kept a duplicate')
  if (await bar.isVisible()) throw new Error('a duplicate chip made the copy dirty')

  // A failed save says why and keeps the bar and the copy.
  await field.fill('Backups')
  await field.press('Enter')
  await bar.waitFor({ timeout: T })
  await page.route('**/api/settings', (route) =>
    route.request().method() === 'PUT'
      ? route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'stale_days out of range' }) })
      : route.fallback(),
  )
  await bar.getByRole('button', { name: 'Save changes' }).click()
  await page.getByRole('alert').filter({ hasText: 'stale_days out of range' }).waitFor({ timeout: T })
  await bar.waitFor({ timeout: T })
  await page.getByRole('button', { name: 'Remove Backups' }).waitFor({ timeout: T })
  await page.unroute('**/api/settings')
  await forgetProvoked(problems, 400)

  // Saved: exactly the ten keys, in their order, and the daemon keeps them.
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'PUT', { timeout: T })
  await bar.getByRole('button', { name: 'Save changes' }).click()
  const body = JSON.parse((await sent).postData() ?? '{}')
  if (JSON.stringify(Object.keys(body)) !== JSON.stringify(KEYS)) throw new Error(`the save sent ${Object.keys(body).join(',')}`)
  await page.getByRole('status').filter({ hasText: 'Rules saved' }).waitFor({ timeout: T })
  await bar.waitFor({ state: 'hidden', timeout: T })
  await until(async () => (await settings()).exclude_patterns?.includes('Backups'), T, 'the daemon did not keep the new chip')

  // A stored cloud folder that is empty reads "Halvora" and is saved so.
  await page.route('**/api/status', (route) => rewriteStatus(route, (s) => ({ ...s, config: { ...s.config, gdrive_root_folder: '' } })))
  await page.reload()
  await page.getByRole('tab', { name: 'Cloud', exact: true }).click()
  const folder = page.getByRole('textbox', { name: 'Cloud folder name' })
  await until(async () => (await folder.inputValue().catch(() => '')) === 'Halvora', T, 'an empty cloud folder did not read "Halvora"')
  await page.getByRole('slider', { name: 'Free disk space floor' }).fill('20')
  const sent2 = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'PUT', { timeout: T })
  await bar.getByRole('button', { name: 'Save changes' }).click()
  const body2 = JSON.parse((await sent2).postData() ?? '{}')
  if (body2.gdrive_root_folder !== 'Halvora') throw new Error(`an empty cloud folder was saved as ${JSON.stringify(body2.gdrive_root_folder)}`)
  await page.unroute('**/api/status')

  // Start at login posts at once and never makes the copy dirty; the toast
  // is the daemon's answer, whichever it is.
  await page.getByRole('tab', { name: /Protection/ }).click()
  await t.audit(page, shots, 'rules')
  const posted = page.waitForResponse((r) => r.url().endsWith('/api/launchd') && r.request().method() === 'POST', { timeout: T })
  await page.getByRole('switch', { name: 'Start at login' }).click()
  const res = await posted
  const answer = await res.json()
  if (res.ok()) await page.getByRole('status').filter({ hasText: 'Halvora will start and mount at login' }).waitFor({ timeout: T })
  else {
    await page.getByRole('alert').filter({ hasText: answer.error }).waitFor({ timeout: T })
    await forgetProvoked(problems, res.status())
  }
  if (await bar.isVisible()) throw new Error('the start-at-login switch made the copy dirty')

  // Turned off again, the agent is gone: nothing of this test starts at the
  // next login or keeps running after it.
  if (res.ok()) {
    const sw = page.getByRole('switch', { name: 'Start at login' })
    await until(async () => (await sw.getAttribute('aria-checked')) === 'true', T, 'the switch never showed the agent on')
    const offPosted = page.waitForResponse((r) => r.url().endsWith('/api/launchd') && r.request().method() === 'POST', { timeout: T })
    await sw.click()
    const off = await offPosted
    const offAnswer = await off.json()
    if (!off.ok() || offAnswer.launchd_installed !== false) throw new Error(`turning start at login off answered ${off.status()} ${JSON.stringify(offAnswer)}`)
  }
})
