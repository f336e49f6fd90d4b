// The Overview page against the real daemon on a fake home holding a
// developer project, an app unused for months beside one used last month,
// and a large file nobody opened for months, with 3 GiB
// freed so far seeded into the store's counter while the daemon is stopped.
// Checked: a row loads (skeleton) until its scan answers, then the rows sort
// by bytes; a failed first load shows the row's error instead of loading
// for ever; "Review…" goes to the Developer page's Build files and Back
// returns; the milestones.
//
// Usage: overview_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { execFileSync } from 'node:child_process'
import { mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { appBundle, curl, Daemon, forgetSince, freePort, infoPlist, loadBrowser, runPageTest, scratch } from './harness.mjs'

const browser = await loadBrowser('overview_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest

const { root, home, cleanup } = scratch('halvora-overview-')
const MiB = 1 << 20
const file = (rel, bytes, ageDays = 0) => {
  const path = join(home, rel)
  mkdirSync(join(path, '..'), { recursive: true })
  writeFileSync(path, Buffer.alloc(bytes, 3))
  if (ageDays > 0) {
    const t = Date.now() / 1000 - ageDays * 86400
    utimesSync(path, t, t)
  }
}
// A project with its dependency folder, and a large file unopened for months.
file('Projects/site/package.json', 64)
file('Projects/site/node_modules/lib/index.js', 3 * MiB)
file('Documents/old-video.mov', 12 * MiB, 120)
// Two apps, each last used when its preferences file was written: one four
// months ago with 1 MiB of data, one a month ago. Only the first is unused
// by the Overview's fixed 90 days, even with the Applications page set to 30.
const app = (name, id, ageDays, dataBytes) => {
  appBundle(home, name, id)
  file(`Library/Application Support/${id}/data.bin`, dataBytes, ageDays)
  file(`Library/Preferences/${id}.plist`, 0)
  writeFileSync(join(home, 'Library', 'Preferences', `${id}.plist`), infoPlist(id))
  const t = Date.now() / 1000 - ageDays * 86400
  for (const rel of [`Library/Application Support/${id}`, `Library/Preferences/${id}.plist`]) utimesSync(join(home, rel), t, t)
}
app('Oldie', 'com.example.oldie', 120, 1 * MiB)
app('Monthly', 'com.example.monthly', 31, 0)

const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

// Holds every request of a route until released; afterwards they pass.
async function holdRoute(page, pattern) {
  let release
  const gate = new Promise((r) => (release = r))
  await page.route(pattern, async (route) => {
    await gate
    await route.continue().catch(() => {})
  })
  return release
}

await runPageTest(`overview rows, links and milestones; screenshots in ${shots}`, { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  if (!(await daemon.stop())) throw new Error('the daemon did not stop cleanly')
  execFileSync('sqlite3', [join(root, 'cache', 'metadata.db')], {
    input: `INSERT OR REPLACE INTO kv_store (key, value) VALUES ('dev_cleanup_freed_bytes', '${3 * 1024 * MiB}');`,
  })
  await daemon.start()
  await curl(['-X', 'PUT', '-H', 'Content-Type: application/json', '--data', '{"min_free_disk_percent":1,"auto_offload_mac_folders":false,"debounce_seconds":1}', `${daemon.url}/api/settings`])

  const { page, problems } = await t.open()
  await page.emulateMedia({ reducedMotion: 'reduce' })
  const rows = page.getByTestId('recommendations')
  const row = (key) => rows.locator(`[data-row="${key}"]`)

  // The developer row loads while its scan has not answered; the large old
  // files are already there.
  const releaseDev = await holdRoute(page, '**/api/dev/scan*')
  await page.goto(`${daemon.url}/#overview`)
  await page.evaluate(() => localStorage.setItem('hv-app-days', '30'))
  await page.reload()
  await row('dev').and(page.locator('[data-loading="true"]')).waitFor({ timeout: 30000 })
  await row('largeold').getByText('1 file you haven’t opened in a while.', { exact: false }).waitFor({ timeout: 60000 })
  if ((await row('dev').getAttribute('data-loading')) !== 'true') throw new Error('the developer row did not wait for its scan')
  releaseDev()
  await row('dev').getByText('1 build folder plus developer tool caches.', { exact: false }).waitFor({ timeout: 60000 })
  await row('unused').getByText('1 app not opened in 90+ days. Archive them to the cloud or uninstall.').waitFor({ timeout: 60000 })
  // Sorted by bytes: the 12 MiB file, the 3 MiB project, the 1 MiB app, then the empty rows.
  const order = await rows.locator('li').evaluateAll((els) => els.map((e) => e.getAttribute('data-row')))
  if (order.slice(0, 3).join() !== 'largeold,dev,unused' || order.at(-1) !== 'auto') throw new Error(`the rows are in the order ${order}`)
  await page.getByTestId('overview-summary').getByText(/You can get back/).waitFor({ timeout: 10000 })

  // 3 GiB freed: the first medal earned, 2 GiB to the next.
  await page.getByRole('tab', { name: /^Milestones\s*1\/9$/ }).click()
  await page.getByTestId('milestone-next').filter({ hasText: '2.0 GB to Declutterer' }).waitFor({ timeout: 10000 })
  await page.getByRole('tab', { name: /^Recommendations/ }).click()

  await t.audit(page, shots, 'overview', () => rows.waitFor({ timeout: 10000 }))

  // "Review…" opens the developer build files; Back comes back.
  await row('dev').getByRole('button', { name: 'Review…' }).click()
  await page.getByRole('heading', { name: 'Developer', level: 1 }).waitFor({ timeout: 10000 })
  await page.locator('#tab-build[aria-selected="true"]').waitFor({ timeout: 10000 })
  if (!page.url().endsWith('#dev/build')) throw new Error(`Review… went to ${page.url()}`)
  await page.goBack()
  await page.getByRole('heading', { name: 'Overview', level: 1 }).waitFor({ timeout: 10000 })
  await rows.waitFor({ timeout: 10000 })

  // A first load that fails says why in its row, not a skeleton for ever.
  const seen = problems.length
  await page.route('**/api/mac/scan*', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"scan refused"}' }))
  await page.reload()
  await row('largeold').getByText('scan refused').waitFor({ timeout: 30000 })
  if ((await row('largeold').getAttribute('data-loading')) !== null) throw new Error('the failed row still loads')
  await page.unroute('**/api/mac/scan*')
  forgetSince(problems, seen, /status of 500/)
})
