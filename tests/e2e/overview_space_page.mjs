// The Overview's two space actions against the real daemon: files uploaded
// to the simulated cloud leave the cache on "Free Up" (the files read
// "CLOUD_ONLY" through the API, and the page says, as the daemon does, that
// a cloud on this same disk frees nothing), and the forecast
// callout follows the disk history written into the store's daily readings
// while the daemon is stopped: flat readings give none, readings falling
// fast enough that today's real free space lasts a few days give one.
//
// Usage: overview_space_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { curl, Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('overview_space_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
const T = 30000
const MiB = 1 << 20
const GiB = 1 << 30

const { root, cleanup } = scratch('halvora-overview-space-')
const port = await freePort()
// The forecast places each reading at the daemon's local midnight; in UTC
// those are the days sqlite's date('now', ...) writes, and no daylight-saving
// day bends the slope.
const daemon = new Daemon(browser.daemonBin, root, port, { env: { TZ: 'UTC' } })
const db = join(root, 'cache', 'metadata.db')

const api = async (method, path, body) =>
  JSON.parse(await curl(['-X', method, ...(body ? ['-H', 'Content-Type: application/json', '--data', JSON.stringify(body)] : []), `${daemon.url}${path}`]))
const driveFiles = async () => (await api('GET', '/api/files?path=/')).nodes.filter((n) => !n.is_dir)

// Replaces the readings of the five days before today (stopped daemon);
// freeDaysAgo(k) is the free space k days ago. Today's reading stays the
// daemon's own, taken from the real disk at every insights request.
async function seedHistory(freeDaysAgo, totalBytes) {
  if (!(await daemon.stop())) throw new Error('the daemon did not stop cleanly')
  const rows = [1, 2, 3, 4, 5].map(
    (k) => `INSERT INTO disk_snapshots (day, free_bytes, total_bytes, freed_total, updated_at) VALUES (date('now', '-${k} day'), ${freeDaysAgo(k)}, ${totalBytes}, 0, strftime('%s', 'now'));`,
  )
  execFileSync('sqlite3', [db], { input: `DELETE FROM disk_snapshots WHERE day < date('now');\n${rows.join('\n')}\n` })
  await daemon.start()
}

await runPageTest(`Free Up and the forecast callout on the Overview; screenshots in ${shots}`, { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  // Uploaded files stay local on a nearly full build disk until asked.
  await api('PUT', '/api/settings', { min_free_disk_percent: 1, auto_offload_mac_folders: false, debounce_seconds: 1 })
  const reading = await api('GET', '/api/insights')
  const free = reading.forecast.free_bytes
  const total = reading.snapshots.at(-1)?.total_bytes
  if (!(free > 0 && total > 0)) throw new Error(`the daemon read no disk: ${JSON.stringify(reading)}`)

  // Flat history: steady, no callout.
  await seedHistory(() => free, total)

  // Two files uploaded to the simulated cloud, their local copies kept.
  const src = join(root, 'src')
  mkdirSync(src)
  writeFileSync(join(src, 'one.bin'), Buffer.alloc(1 * MiB, 1))
  writeFileSync(join(src, 'two.bin'), Buffer.alloc(2 * MiB, 2))
  await curl(['-F', 'parent_path=/', '-F', `files=@${join(src, 'one.bin')}`, '-F', `files=@${join(src, 'two.bin')}`, `${daemon.url}/api/files/upload`])
  await until(
    async () => {
      const nodes = await driveFiles()
      return nodes.length === 2 && nodes.every((n) => n.state === 'SYNCED')
    },
    90000,
    'the two files never finished uploading',
  )

  const first = await t.open()
  let page = first.page
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`${daemon.url}/#overview`)
  await page.getByTestId('forecast-line').filter({ hasText: 'Holding steady' }).waitFor({ timeout: T })
  const calloutOf = (p) => p.getByText(/^At this rate your computer runs out of space/)
  if ((await calloutOf(page).count()) !== 0) throw new Error('a steady disk shows the forecast callout')

  // "Free Up": both files leave the drive's cache. The simulated cloud lies
  // on this same disk, so the daemon counts nothing as freed, and the page
  // takes its figure and its words: no celebration, no "freed".
  const status = await api('GET', '/api/status')
  if (!status.auto_moves_off || status.stats.saved_disk_bytes !== 0) {
    throw new Error(`the daemon takes the sandbox for another disk: ${status.auto_moves_off}, ${status.stats.saved_disk_bytes}`)
  }
  const synced = page.getByTestId('recommendations').locator('[data-row="synced"]')
  await synced.getByText('2 files are already safe in the cloud but still stored on this computer.').waitFor({ timeout: T })
  await synced.getByRole('button', { name: 'Free Up' }).click()
  await page.getByRole('status').filter({ hasText: '2 files moved to the cloud. The simulated cloud is on this disk; moving files there frees nothing.' }).waitFor({ timeout: T })
  await page.screenshot({ path: join(shots, 'overview-freed-desktop.png') })
  if ((await page.getByRole('dialog').count()) !== 0) throw new Error('Free Up celebrates room the disk did not get back')
  if ((await page.getByRole('status').allInnerTexts()).some((x) => /freed/i.test(x))) throw new Error('a toast says files moved to the sandbox freed room')
  const states = (await driveFiles()).map((n) => `${n.name}:${n.state}`).sort()
  if (states.join() !== 'one.bin:CLOUD_ONLY,two.bin:CLOUD_ONLY') throw new Error(`after Free Up the drive holds ${states}`)
  // Nothing synced is left on the Mac, so the row goes.
  await synced.waitFor({ state: 'detached', timeout: T })
  // The history is rewritten with the daemon stopped, and a page left open
  // would log every refused request meanwhile.
  await first.context.close()

  // Falling history: the free space k days ago was today's plus k days of
  // loss, a whole number of GiB a day chosen so today's lasts at most 5 days,
  // well inside the callout's two weeks however the real disk moves meanwhile.
  const perDay = Math.max(1, Math.ceil(free / 5 / GiB)) * GiB
  await seedHistory((k) => free + k * perDay, total)
  page = (await t.open()).page
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`${daemon.url}/#overview`)
  const callout = calloutOf(page)
  await callout.waitFor({ timeout: T })
  const title = await callout.textContent()
  const m = /^At this rate your computer runs out of space (?:within a day|in about (\d+) days)$/.exec(title ?? '')
  if (!m) throw new Error(`the callout reads "${title}"`)
  const shown = m[1] ? Number(m[1]) : 1
  // The page and the API each read the real disk; it may move in between.
  const fc = (await api('GET', '/api/insights')).forecast
  if (fc.status !== 'filling' || fc.per_day !== perDay) throw new Error(`the daemon forecasts ${JSON.stringify(fc)} for a loss of ${perDay} a day`)
  if (shown > 14 || Math.abs(shown - Math.max(1, Math.round(fc.days_left))) > 1) throw new Error(`the callout says ${shown} days, the daemon ${fc.days_left}`)
  const gb = perDay / GiB
  const perDayText = `${gb >= 100 ? gb.toFixed(0) : gb.toFixed(1)} GB`
  await page.getByText(`Free space has been going down by about ${perDayText} a day.`, { exact: false }).waitFor({ timeout: T })
  await page.getByTestId('forecast-line').filter({ hasText: `Losing ${perDayText} a day · full ` }).waitFor({ timeout: T })

  await t.audit(page, shots, 'overview-forecast', () => callout.waitFor({ timeout: T }))

  // Its button opens the Space Map.
  await page.getByRole('button', { name: 'See What’s Using It' }).click()
  await page.getByRole('heading', { name: 'Space Map', level: 1 }).waitFor({ timeout: T })
  if (!page.url().endsWith('#space')) throw new Error(`the callout's button went to ${page.url()}`)
})
