// The Recently Deleted page when a file that never reached the cloud has
// lost its kept copy: two such files restored together, one whose copy is
// still in the cache and one whose copy was removed from it. The first
// comes back and says where; the second stays listed and the page shows
// the daemon's reason.
//
// Usage: deleted_kept_copy_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { existsSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { curl, Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('deleted_kept_copy_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
const T = 30000

const { root, cleanup } = scratch('halvora-deleted-kept-')
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)
const cache = join(root, 'cache')

await runPageTest(`recently deleted page, a kept copy gone; screenshots in ${shots}`, { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const api = async (method, path, body) =>
    JSON.parse(await curl(['-X', method, ...(body ? ['-H', 'Content-Type: application/json', '-d', JSON.stringify(body)] : []), `${daemon.url}${path}`]))
  await api('PUT', '/api/settings', { min_free_disk_percent: 1, auto_offload_mac_folders: false })

  // The sandbox cloud keeps each upload as a file in its folder; with a
  // plain file in the folder's place every upload fails, so these files
  // stay on this machine only and their deleted copies are kept in the
  // cache instead of the cloud's trash.
  const cloud = join(cache, 'simulated-cloud')
  rmSync(cloud, { recursive: true, force: true })
  writeFileSync(cloud, '')

  const form = []
  for (const name of ['kept.txt', 'lost.txt']) {
    const p = join(root, name)
    writeFileSync(p, Buffer.alloc(10 * 1024, name.charCodeAt(0)))
    form.push('-F', `files=@${p}`)
  }
  await curl(['-F', 'parent_path=/', ...form, `${daemon.url}/api/files/upload`])
  const files = async () => (await api('GET', '/api/files?path=%2F')).nodes ?? []
  for (const n of (await files()).filter((n) => n.name === 'kept.txt' || n.name === 'lost.txt')) {
    await api('DELETE', `/api/files/${n.inode}`)
  }
  const deleted = async () => (await api('GET', '/api/deleted')).files ?? []
  const entries = await deleted()
  if (entries.length !== 2 || entries.some((f) => f.in_cloud)) throw new Error(`Recently Deleted holds ${JSON.stringify(entries)}`)
  const idOf = Object.fromEntries(entries.map((f) => [f.name, f.id]))
  const lostCopy = join(cache, 'deleted', String(idOf['lost.txt']))
  if (!existsSync(join(cache, 'deleted', String(idOf['kept.txt']))) || !existsSync(lostCopy)) {
    throw new Error('the deleted files were not kept in the cache')
  }
  rmSync(lostCopy)

  const { page } = await t.open()
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`${daemon.url}/#deleted`)
  const list = page.getByRole('list', { name: 'Deleted files' })
  const item = (name) => list.getByRole('listitem').filter({ has: page.getByText(name, { exact: true }) })
  for (const name of ['kept.txt', 'lost.txt']) await item(name).getByText('On this computer').waitFor({ timeout: T })

  await page.getByRole('checkbox', { name: 'Select kept.txt', exact: true }).click()
  await page.getByRole('checkbox', { name: 'Select lost.txt', exact: true }).click()
  const request = page.waitForRequest((r) => r.url().endsWith('/api/deleted/restore') && r.method() === 'POST', { timeout: T })
  await page.getByText(/^2 files selected/).locator('..').getByRole('button', { name: 'Restore' }).click()
  const ids = JSON.parse((await request).postData() ?? '{}').ids
  if (JSON.stringify(ids) !== JSON.stringify([idOf['kept.txt'], idOf['lost.txt']])) throw new Error(`the restore asked for ${JSON.stringify(ids)}`)

  await page.getByRole('status').filter({ hasText: 'Restored to /kept.txt' }).waitFor({ timeout: 60000 })
  await page.getByRole('alert').filter({ hasText: 'no copy of this file is left' }).waitFor({ timeout: T })
  await item('kept.txt').waitFor({ state: 'detached', timeout: T })
  await until(async () => (await list.getByRole('listitem').count()) === 1, T, 'the list does not hold the one file left')
  await page.screenshot({ path: join(shots, 'deleted-kept-copy-gone-desktop.png') })
  await t.axe(page, 'restore with a kept copy gone')

  const back = (await files()).find((n) => n.name === 'kept.txt')
  if (!back || back.size !== 10 * 1024) throw new Error(`kept.txt is back as ${JSON.stringify(back)}`)
  if ((await files()).some((n) => n.name === 'lost.txt')) throw new Error('lost.txt came back without contents')
})
