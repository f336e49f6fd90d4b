// The Large Files page against the real daemon on a fake home with big
// files in Documents, Downloads and Desktop: the folder filter and the
// selection, the stale-only choice, the unmounted drive, a refused offload,
// a batch that ends while the page is offline, and "Offload largest"
// followed live across a reload to its end, after which the originals are
// links into the drive.
//
// Usage: large_files_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { execFile } from 'node:child_process'
import { lstatSync, mkdirSync, readlinkSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { atPhoneSize, curl, Daemon, forgetProvoked, forgetSince, freePort, loadBrowser, rewriteStatus, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('large_files_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
const T = 30000
const MB = 1024 * 1024

const { root, home, cleanup } = scratch('halvora-large-')
// name, folder, MB, days since last opened
const FILES = [
  ['holiday.mov', 'Documents', 12, 40],
  ['report.pdf', 'Documents', 7, 1],
  ['installer.zip', 'Downloads', 9, 40],
  ['disk.iso', 'Downloads', 6, 2],
  ['clip.mp4', 'Desktop', 8, 3],
]
const now = Date.now() / 1000
for (const [name, folder, mb, days] of FILES) {
  mkdirSync(join(home, folder), { recursive: true })
  const p = join(home, folder, name)
  writeFileSync(p, Buffer.alloc(mb * MB, name.length))
  utimesSync(p, now - days * 86400, now - days * 86400)
}
writeFileSync(join(home, 'Desktop', 'small.txt'), 'too small to list')

// Ends every connection to the daemon's port, as a dropped network would
// (ss's kill of sockets, which needs root).
const cutConnections = (port) =>
  new Promise((resolve, reject) =>
    execFile('ss', ['-K', 'dst', '127.0.0.1', 'dport', '=', `:${port}`], (err, _out, stderr) =>
      err ? reject(new Error(`ss -K could not cut the page's connections: ${stderr || err.message}`)) : resolve(),
    ),
  )

// Uploads to the sandbox crawl, so a batch stays open long enough to be
// seen, cut off and reloaded in the middle.
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port, { env: { HV_SIM_UPLOAD_BPS: String(2 * MB) } })

await runPageTest('large files page', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const api = (method, path, body) =>
    curl(['-X', method, ...(body ? ['-H', 'Content-Type: application/json', '-d', JSON.stringify(body)] : []), `${daemon.url}${path}`])
  await api('PUT', '/api/settings', { min_free_disk_percent: 1, auto_offload_mac_folders: false, stale_days: 30, min_offload_size_mb: 5 })
  await until(async () => JSON.parse(await api('GET', '/api/status')).mount?.mounted, T, 'the drive never mounted')

  const { page, problems } = await t.open()
  await page.goto(`${daemon.url}/#mac`)
  const list = page.getByRole('list', { name: 'Large files' })
  const rows = list.getByRole('listitem')
  await until(async () => (await rows.count()) === 5, T, 'the five large files were never listed')
  await page.getByRole('button', { name: 'Offload largest 5 · 42.0 MB' }).waitFor({ timeout: T })
  await t.audit(page, shots, 'large-files')
  // On a phone the size and the button wrap under the name.
  await atPhoneSize(page, async () => {
    const widths = await rows.locator('p.truncate').first().evaluate((p) => p.parentElement.getBoundingClientRect().width)
    if (widths < 250) throw new Error(`a large file's name gets ${Math.round(widths)} px of a phone's row`)
  })

  // The selection is kept across the folder filter; only the rows shown
  // count.
  const bar = page.getByText(/^\d+ files? selected/)
  await page.getByRole('checkbox', { name: 'Select installer.zip' }).click()
  await page.getByRole('checkbox', { name: 'Select clip.mp4' }).click()
  await page.getByText('2 files selected · 17.0 MB').waitFor({ timeout: T })
  const downloads = page.getByRole('button', { name: /^Downloads/ })
  await downloads.click()
  await until(async () => (await rows.count()) === 2, T, 'the Downloads chip did not narrow the list')
  await page.getByText('2 files in Downloads').waitFor({ timeout: T })
  await page.getByText('1 file selected · 9.0 MB').waitFor({ timeout: T })
  await page.getByRole('button', { name: 'Offload largest 2 · 15.0 MB' }).waitFor({ timeout: T })
  await page.getByRole('button', { name: /^Documents/ }).click()
  await until(async () => (await rows.count()) === 2, T, 'the Documents chip did not narrow the list')
  await bar.waitFor({ state: 'hidden', timeout: T })
  await page.getByRole('button', { name: /^Documents/ }).click()
  await page.getByText('2 files selected · 17.0 MB').waitFor({ timeout: T })

  // Only the files unopened for the stale days.
  await page.getByRole('radio', { name: 'Unused 30+ days' }).click()
  await page.getByText('2 files over 5 MB, unopened for 30+ days.', { exact: false }).waitFor({ timeout: T })
  await until(async () => (await rows.count()) === 2, T, 'the stale-only scan did not narrow the list')
  await page.getByRole('radio', { name: 'All large files' }).click()
  await until(async () => (await rows.count()) === 5, T, 'the full list did not come back')

  // Unmounted: the callout, and every offload button off with its reason.
  await api('POST', '/api/unmount')
  await page.getByText('Mount the drive to start offloading').waitFor({ timeout: T })
  const largest = page.getByRole('button', { name: /^Offload largest/ })
  if (!(await largest.isDisabled())) throw new Error('"Offload largest" stays enabled with the drive unmounted')
  if ((await largest.getAttribute('title')) !== 'Mount the drive first') throw new Error('"Offload largest" does not say to mount first')
  const rowButtons = list.getByRole('button', { name: 'Offload', exact: true })
  for (const b of await rowButtons.all()) {
    if (!(await b.isDisabled()) || (await b.getAttribute('title')) !== 'Mount the drive first') throw new Error('a row’s Offload stays usable unmounted')
  }
  await t.audit(page, shots, 'large-files-unmounted')

  // The page still believes the drive is mounted: the daemon's refusal is
  // the toast, and the selection stays.
  await page.route('**/api/status', (route) => rewriteStatus(route, (s) => ({ ...s, mount: { ...s.mount, mounted: true } })))
  await page.reload()
  await until(async () => (await rows.count()) === 5, T, 'the list did not come back after the reload')
  await page.getByRole('checkbox', { name: 'Select installer.zip' }).click()
  const refused = page.waitForResponse((r) => r.url().endsWith('/api/mac/offload') && r.request().method() === 'POST', { timeout: T })
  await page.getByRole('button', { name: 'Move to Cloud' }).click()
  const r412 = await refused
  if (r412.status() !== 412) throw new Error(`an offload while unmounted answered ${r412.status()}`)
  const text = (await r412.json()).error
  await page.getByRole('alert').filter({ hasText: text }).waitFor({ timeout: T })
  await page.getByText('1 file selected · 9.0 MB').waitFor({ timeout: T })
  await page.unroute('**/api/status')
  await forgetProvoked(problems, 412)
  await api('POST', '/api/mount')
  await until(async () => JSON.parse(await api('GET', '/api/status')).mount?.mounted, T, 'the drive did not mount again')
  await page.reload()

  // The finished card shows only for a moment before the shell clears it,
  // so the page itself notes when it was drawn.
  const card = page.getByTestId('offload-progress')
  const watchForTheEnd = () =>
    page.evaluate(() => {
      window.__finishedSeen = false
      const seen = () => {
        const c = document.querySelector('[data-testid="offload-progress"]')
        if (c?.querySelector('[aria-label="Finished"]') && c.textContent?.includes('100%')) window.__finishedSeen = true
      }
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
      seen()
    })
  const theEndSeen = (what) => until(() => page.evaluate(() => window.__finishedSeen === true), 120000, what)

  // A batch that ends while the page's connection is down: the stream is
  // cut as a dropped network would cut it, and kept from coming back until
  // the batch has ended unheard. Back, the page asks, shows the end and
  // scans again.
  await page.getByRole('button', { name: /^Downloads/ }).click()
  await page.getByRole('button', { name: 'Offload largest 2 · 15.0 MB' }).click()
  await card.getByText(/^File \d of 2 · /).waitFor({ timeout: T })
  const cutFrom = problems.length
  await page.route('**/api/events', (route) => route.abort())
  await cutConnections(daemon.port)
  if (await card.getByLabel('Finished').isVisible()) throw new Error('the Downloads batch ended before the page was cut off')
  await until(async () => !JSON.parse(await api('GET', '/api/mac/offload/status')).active, 120000, 'the Downloads batch never ended')
  if (await card.getByLabel('Finished').isVisible()) throw new Error('the page heard the end of a batch through a cut connection')
  await watchForTheEnd()
  const rescanAfterCut = page.waitForRequest((r) => r.url().includes('/api/mac/scan'), { timeout: 120000 })
  // Awaited below; a failure before then must be the one reported.
  rescanAfterCut.catch(() => {})
  await page.unroute('**/api/events')
  await theEndSeen('a batch that ended while the page was cut off still shows running')
  await rescanAfterCut
  forgetSince(problems, cutFrom, /ERR_FAILED|ERR_CONNECTION|ERR_EMPTY_RESPONSE|Failed to load resource/)
  await page.getByRole('button', { name: /^Downloads/ }).click()
  await until(async () => (await rows.count()) === 3, T, 'the files left after the Downloads batch were not listed')

  // The batch: the card with its live line, a reload in the middle brings
  // it back, and it ends on the green check, then the page scans again.
  await page.getByRole('button', { name: 'Offload largest 3 · 27.0 MB' }).click()
  await page.getByRole('status').filter({ hasText: 'Offloading 3 files in the background — safe to reload or close this page' }).waitFor({ timeout: T })
  await card.getByText(/^File \d of 3 · /).waitFor({ timeout: T })
  await page.reload()
  await card.getByText(/^File \d of 3 · /).waitFor({ timeout: T })
  await watchForTheEnd()
  const rescan = page.waitForRequest((r) => r.url().includes('/api/mac/scan'), { timeout: 120000 })
  rescan.catch(() => {})
  await theEndSeen('the batch never showed its green check at 100%')
  await rescan
  await page.getByText('Nothing to offload').waitFor({ timeout: T })

  const mnt = join(root, 'mnt')
  for (const [name, folder] of FILES) {
    const p = join(home, folder, name)
    if (!lstatSync(p).isSymbolicLink()) throw new Error(`${p} is not a link after the offload`)
    const target = readlinkSync(p)
    if (!target.startsWith(mnt + '/')) throw new Error(`${p} links to ${target}, outside the drive`)
  }
})
