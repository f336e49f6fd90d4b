// The Activity page against the real daemon. History is seeded into the
// store's activity_log with the sqlite3 tool while the daemon is stopped:
// rows from today and from two days ago, so the list has a "Today" group
// and a weekday group and each filter has its count. Then a file copied
// into the mounted drive uploads under a slow simulated cloud: one "In
// progress" row, "1 active", the sidebar's working dot, and all of it gone
// once the upload ends.
//
// Usage: activity_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { execFileSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { curl, Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('activity_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest

const { root, cleanup } = scratch('halvora-activity-')
const port = await freePort()
// 256 KiB a second: the 3 MiB file below uploads for about twelve seconds.
const daemon = new Daemon(browser.daemonBin, root, port, { env: { HV_SIM_UPLOAD_BPS: String(256 * 1024) } })

const sql = (s) => `'${String(s).replace(/'/g, "''")}'`
await runPageTest(`activity grouped, filtered and following an upload; screenshots in ${shots}`, { browser, daemon, cleanup }, async (t) => {
  // The first start makes the store; the rows go in while it is stopped.
  await daemon.start()
  if (!(await daemon.stop())) throw new Error('the daemon did not stop cleanly')
  const now = Math.floor(Date.now() / 1000)
  const d = new Date()
  const twoDaysAgo = Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate() - 2, 12).getTime() / 1000)
  const rows = [
    ['upload', '/Reports/old.pdf', 'Uploaded old.pdf to cloud', 2048, twoDaysAgo],
    ['error', '/Reports/broken.pdf', 'Upload failed: broken.pdf', 0, twoDaysAgo + 60],
    ['evict', '/Movies/trip.mov', 'Moved trip.mov to cloud', 5 << 20, now - 120],
    ['upload', '/Notes/today.txt', 'Uploaded <b>today.txt</b> to cloud', 512, now - 60],
  ]
  const inserts = rows
    .map(([t, p, m, b, c]) => `INSERT INTO activity_log (event_type, path, message, bytes, created_at) VALUES (${sql(t)}, ${sql(p)}, ${sql(m)}, ${b}, ${c});`)
    .join('\n')
  execFileSync('sqlite3', [join(root, 'cache', 'metadata.db')], { input: inserts })
  await daemon.start()
  // Files stay local on a nearly full build disk, and uploads start soon.
  await curl(['-X', 'PUT', '-H', 'Content-Type: application/json', '--data', '{"min_free_disk_percent":1,"auto_offload_mac_folders":false,"debounce_seconds":1}', `${daemon.url}/api/settings`])

  const { page, problems } = await t.open()
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`${daemon.url}/#activity`)
  await page.reload()
  const list = page.getByTestId('activity-list')
  await list.waitFor({ timeout: 30000 })

  // Two groups: today's rows (newest first), then the weekday of two days ago.
  const weekday = await page.evaluate(
    (t) => new Date(t * 1000).toLocaleDateString(undefined, { weekday: 'long', month: 'short', day: 'numeric' }),
    twoDaysAgo,
  )
  const groups = await list.locator('section').evaluateAll((els) =>
    els.map((s) => [s.getAttribute('aria-label'), [...s.querySelectorAll('li')].map((li) => li.querySelector('p')?.textContent)]),
  )
  const want = JSON.stringify([
    ['Today', ['Uploaded <b>today.txt</b> to cloud', 'Moved trip.mov to cloud']],
    [weekday, ['Upload failed: broken.pdf', 'Uploaded old.pdf to cloud']],
  ])
  // Only a run across midnight sees the seeded "today" as yesterday.
  if (JSON.stringify(groups) !== want && !JSON.stringify(groups).includes('"Yesterday"')) {
    throw new Error(`the groups are ${JSON.stringify(groups)}, not ${want}`)
  }

  // The filter counts match the rows, and a filter shows only its type.
  const tabs = page.getByRole('tablist', { name: 'Filter activity' })
  for (const [label, n] of [['All', 4], ['Uploads', 2], ['Moved to cloud', 1], ['Downloads', 0], ['Cleanup', 0], ['Errors', 1]]) {
    await tabs.getByRole('tab', { name: new RegExp(`^${label}\\s*${n}$`) }).waitFor({ timeout: 10000 })
  }
  await tabs.getByRole('tab', { name: /^Uploads/ }).click()
  await page.getByRole('heading', { name: 'Uploads', exact: true }).waitFor({ timeout: 5000 })
  const types = await list.locator('li').evaluateAll((els) => els.map((e) => e.getAttribute('data-type')))
  if (types.join() !== 'upload,upload') throw new Error(`the Uploads filter shows ${types}`)
  await tabs.getByRole('tab', { name: /^Downloads/ }).click()
  await page.getByRole('heading', { name: 'Nothing here' }).waitFor({ timeout: 5000 })
  await tabs.getByRole('tab', { name: /^All/ }).click()
  await list.waitFor({ timeout: 5000 })

  await t.audit(page, shots, 'activity', () => list.waitFor({ timeout: 10000 }))

  // A file written into the mounted drive uploads slowly.
  await until(async () => JSON.parse(await curl([`${daemon.url}/api/status`])).mount?.mounted, 60000, 'the drive was not mounted')
  writeFileSync(join(root, 'mnt', 'slow.bin'), Buffer.alloc(3 << 20, 5))
  const transfers = page.getByTestId('transfers')
  await transfers.getByText(/slow\.bin/).first().waitFor({ timeout: 90000 })
  const inFlight = await transfers.locator('li').count()
  if (inFlight !== 1) throw new Error(`${inFlight} rows in progress for one upload`)
  await page.getByText('1 active', { exact: true }).waitFor({ timeout: 5000 })
  const dot = page.locator('[aria-label="Working"]')
  await dot.waitFor({ timeout: 10000 })
  await page.screenshot({ path: join(shots, 'activity-uploading-desktop.png'), fullPage: true })
  // When the upload ends the card, the badge and the dot go, and its row is logged.
  await transfers.waitFor({ state: 'detached', timeout: 120000 })
  await dot.waitFor({ state: 'detached', timeout: 10000 })
  await list.locator('li[data-type="upload"]').filter({ hasText: 'slow.bin' }).first().waitFor({ timeout: 30000 })
})
