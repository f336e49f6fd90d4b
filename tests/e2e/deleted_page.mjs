// The Recently Deleted page against the real daemon: ten files deleted
// from the drive, two restored together in the order they were chosen,
// one restored from its row, and purges whose dialog names what goes: the
// first four names, "and N more", and the bytes.
//
// Usage: deleted_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { curl, Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('deleted_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
const T = 30000

const { root, cleanup } = scratch('halvora-deleted-')
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

// Four files of our own beside the six samples, each 10 KiB.
const OWN = ['alpha.txt', 'bravo.txt', 'charlie.txt', 'delta.txt']

await runPageTest(`recently deleted page; screenshots in ${shots}`, { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const api = async (method, path, body) =>
    JSON.parse(await curl(['-X', method, ...(body ? ['-H', 'Content-Type: application/json', '-d', JSON.stringify(body)] : []), `${daemon.url}${path}`]))
  await api('PUT', '/api/settings', { min_free_disk_percent: 1, auto_offload_mac_folders: false })
  await api('POST', '/api/files/demo-seed')
  const form = []
  for (const name of OWN) {
    const p = join(root, name)
    writeFileSync(p, Buffer.alloc(10 * 1024, name.charCodeAt(0)))
    form.push('-F', `files=@${p}`)
  }
  await curl(['-F', 'parent_path=/', ...form, `${daemon.url}/api/files/upload`])

  // Every file in the drive, deleted.
  const files = async (folder) => (await api('GET', `/api/files?path=${encodeURIComponent(folder)}`)).nodes ?? []
  const all = []
  for (const n of await files('/')) {
    if (!n.is_dir) all.push(n)
    else all.push(...(await files(n.path)).filter((c) => !c.is_dir))
  }
  if (all.length !== 10) throw new Error(`the drive holds ${all.length} files, not 10`)
  for (const n of all) await api('DELETE', `/api/files/${n.inode}`)
  const deleted = async () => (await api('GET', '/api/deleted')).files ?? []
  const idOf = Object.fromEntries((await deleted()).map((f) => [f.name, f.id]))
  const sizeOf = Object.fromEntries(all.map((n) => [n.name, n.size]))

  const { page } = await t.open()
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`${daemon.url}/#deleted`)
  const list = page.getByRole('list', { name: 'Deleted files' })
  const item = (name) => list.getByRole('listitem').filter({ has: page.getByText(name, { exact: true }) })
  await until(async () => (await list.getByRole('listitem').count()) === 10, T, 'the ten deleted files were never listed')
  await page.getByText('10 files you can still restore · kept for 30 days, then removed for good').waitFor({ timeout: T })
  await t.audit(page, shots, 'deleted', () => list.waitFor({ timeout: T }))

  const select = (name) => page.getByRole('checkbox', { name: `Select ${name}`, exact: true }).click()
  const bar = page.getByText(/^\d+ files? selected/).locator('..')
  const restoreBody = () =>
    page.waitForRequest((r) => r.url().endsWith('/api/deleted/restore') && r.method() === 'POST', { timeout: T }).then((r) => JSON.parse(r.postData() ?? '{}'))

  // Two chosen in an order that is neither the list's nor the ids': the
  // restore asks for them in that order, and both are back in the drive.
  await select('Welcome_to_Halvora.txt')
  await select('Keynote_4K_Master.mov')
  let body = restoreBody()
  await bar.getByRole('button', { name: 'Restore' }).click()
  if (JSON.stringify((await body).ids) !== JSON.stringify([idOf['Welcome_to_Halvora.txt'], idOf['Keynote_4K_Master.mov']])) {
    throw new Error(`the restore asked for ${JSON.stringify((await body).ids)}`)
  }
  await page.getByRole('status').filter({ hasText: 'Restored 2 files' }).waitFor({ timeout: 60000 })
  await item('Keynote_4K_Master.mov').waitFor({ state: 'detached', timeout: T })
  if (!(await files('/')).some((n) => n.name === 'Welcome_to_Halvora.txt')) throw new Error('the welcome file is not back in the drive')
  if (!(await files('/Media Archive')).some((n) => n.name === 'Keynote_4K_Master.mov')) throw new Error('the keynote is not back in its folder')

  // One restored from its own row says where it went.
  body = restoreBody()
  await item('bravo.txt').getByRole('button', { name: 'Restore' }).click()
  if (JSON.stringify((await body).ids) !== JSON.stringify([idOf['bravo.txt']])) throw new Error('the row restored another file')
  await page.getByRole('status').filter({ hasText: 'Restored to /bravo.txt' }).waitFor({ timeout: 60000 })

  // Five purged: the dialog names the first four in the order chosen, then
  // "and 1 more", and the bytes of all five.
  const five = ['delta.txt', 'Podcast_Episode_14.wav', 'alpha.txt', 'Brand_System_2026.fig', 'charlie.txt']
  for (const name of five) await select(name)
  await bar.getByRole('button', { name: 'Delete Now…' }).click()
  let dialog = page.getByRole('alertdialog', { name: 'Delete 5 files for good?' })
  const bytes = five.reduce((a, n) => a + sizeOf[n], 0)
  if (bytes < 1 << 20 || bytes >= 100 << 20) throw new Error(`the fixture's five files hold ${bytes} bytes, not a few MB`)
  const mb = `${(bytes / (1 << 20)).toFixed(1)} MB`
  await dialog.getByText(`delta.txt, Podcast_Episode_14.wav, alpha.txt, Brand_System_2026.fig and 1 more (${mb})`, { exact: true }).waitFor({ timeout: T })
  await page.screenshot({ path: join(shots, 'deleted-purge-dialog-desktop.png') })
  await dialog.getByRole('button', { name: 'Delete' }).click()
  await page.getByRole('status').filter({ hasText: 'Deleted 5 files for good' }).waitFor({ timeout: 60000 })
  await until(async () => (await list.getByRole('listitem').count()) === 2, T, 'the purged files stayed in the list')
  const left = (await deleted()).map((f) => f.name).sort()
  if (left.join() !== 'Database_Snapshot_Q3.sql.gz,Product_Launch_Deck.pdf') throw new Error(`left after the purge: ${left.join(', ')}`)

  // Fewer than five: every name and no "more".
  await page.getByRole('checkbox', { name: 'Select all', exact: true }).click()
  await bar.getByRole('button', { name: 'Delete Now…' }).click()
  dialog = page.getByRole('alertdialog', { name: 'Delete 2 files for good?' })
  const text = await dialog.innerText()
  if (!text.includes('Database_Snapshot_Q3.sql.gz') || !text.includes('Product_Launch_Deck.pdf') || text.includes('more')) {
    throw new Error(`the two-file dialog says: ${text}`)
  }
  await dialog.getByRole('button', { name: 'Cancel' }).click()
  await dialog.waitFor({ state: 'detached', timeout: T })
  if ((await deleted()).length !== 2) throw new Error('Cancel purged something')
})
