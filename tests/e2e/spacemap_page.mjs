// The Space Map page against the real daemon. The fake home lives on a
// tmpfs (/dev/shm), so the volume's used space is about the size of the
// fixture and its folders come out as real tiles whatever the build disk
// holds; a file beside the home stands for what the walk cannot see.
// Checked: drilling into Home and a folder and back through the first
// crumb, the hatched remainder that cannot be opened, the count of a
// "Smaller items" tile, the hover card inside the area at phone width, a
// new layout after a resize, and the daemon's refusal of "Show in Finder".
//
// Usage: spacemap_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import { Daemon, forgetSince, freePort, loadBrowser, runPageTest, until } from './harness.mjs'

const browser = await loadBrowser('spacemap_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest

const root = mkdtempSync('/dev/shm/halvora-space-')
const profile = mkdtempSync(join(tmpdir(), 'halvora-space-profile-'))
const cleanup = () => {
  rmSync(root, { recursive: true, force: true })
  rmSync(profile, { recursive: true, force: true })
}
const home = join(root, 'home')
const MiB = 1 << 20
// Real bytes, so the allocated size the walk counts is the length.
const file = (rel, bytes) => {
  const path = join(home, rel)
  mkdirSync(join(path, '..'), { recursive: true })
  writeFileSync(path, Buffer.alloc(bytes, 7))
}
file('Documents/Projects/render.bin', 5 * MiB)
file('Documents/Projects/assets.bin', 2 * MiB)
file('Documents/Reports/q3.bin', 1.5 * MiB)
file('Downloads/movie.bin', 3 * MiB)
// Fifty small notes, each far under the size a tile needs: one "Smaller items".
for (let i = 0; i < 50; i++) file(`Documents/note-${String(i).padStart(2, '0')}.txt`, 4096)
writeFileSync(join(root, 'outside-home.bin'), Buffer.alloc(3 * MiB, 1))

const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

const box = (loc) => loc.boundingBox()
await runPageTest(`space map drilled, hovered, resized and revealed; screenshots in ${shots}`, { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page, problems } = await t.open(profile)
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`${daemon.url}/#space`)
  await page.reload()
  const map = page.getByTestId('space-map')
  await map.waitFor({ timeout: 60000 })
  const crumbs = page.getByRole('navigation', { name: 'Breadcrumb' })
  const here = crumbs.locator('[aria-current="location"]')
  await here.filter({ hasText: 'This computer' }).waitFor({ timeout: 10000 })
  await page.getByText(/ free of .* · measured in \d+ (s|min) · /).waitFor({ timeout: 30000 })

  // The remainder: hatched, the lock and the privacy text, not a button.
  const other = map.locator('[data-kind="other"]')
  await other.waitFor({ timeout: 10000 })
  if (!(await other.getAttribute('class')).includes('map-hatch')) throw new Error('the remainder tile is not hatched')
  if ((await map.getByRole('button', { name: /^System & protected/ }).count()) !== 0) throw new Error('the remainder is a button')
  await other.hover()
  const tip = page.getByTestId('space-tooltip')
  await tip.filter({ hasText: 'The system itself, other users’ files, other volumes and the Trash' }).waitFor({ timeout: 5000 })
  await other.click()
  await here.filter({ hasText: 'This computer' }).waitFor({ timeout: 5000 })
  if ((await crumbs.getByRole('listitem').count()) !== 1) throw new Error('a click on the remainder drilled in')

  await t.audit(page, shots, 'spacemap', () => map.waitFor({ timeout: 10000 }))

  // Into Home, into Documents, where the notes are one "Smaller items".
  await map.getByRole('button', { name: /^Home\W/ }).click()
  await here.filter({ hasText: 'Home' }).waitFor({ timeout: 5000 })
  await page.getByRole('heading', { name: 'Largest in Home' }).waitFor({ timeout: 5000 })
  await map.getByRole('button', { name: /^Documents\W/ }).click()
  await here.filter({ hasText: 'Documents' }).waitFor({ timeout: 5000 })
  const restTile = map.locator('[data-kind="rest"]')
  await restTile.hover()
  await tip.filter({ hasText: '50 smaller files and folders' }).waitFor({ timeout: 5000 })
  if ((await map.getByRole('button', { name: /^Smaller items/ }).count()) !== 0) throw new Error('"Smaller items" is a button')
  await crumbs.getByRole('button', { name: 'This computer' }).click()
  await here.filter({ hasText: 'This computer' }).waitFor({ timeout: 5000 })
  if ((await crumbs.getByRole('listitem').count()) !== 1) throw new Error('the first crumb did not return to the top')

  // A resize lays the tiles out over the new width.
  const rightEdge = () =>
    map.evaluate((el) => Math.max(...[...el.children].map((c) => c.offsetLeft + c.offsetWidth + 2)) - el.clientWidth)
  const widthBefore = (await box(map)).width
  await page.setViewportSize({ width: 900, height: 800 })
  await until(async () => (await box(map)).width < widthBefore - 100 && Math.abs(await rightEdge()) <= 2, 30000, 'the map was not laid out again after a resize')

  // At phone width the hover card stays inside the area wherever the pointer is.
  await page.setViewportSize({ width: 390, height: 844 })
  await until(async () => Math.abs(await rightEdge()) <= 2, 30000, 'the map did not fit the phone width')
  const area = await box(map)
  for (const [fx, fy] of [[0.97, 0.97], [0.97, 0.03], [0.03, 0.97], [0.5, 0.5]]) {
    // A point may fall in the gap between two tiles, where no card shows:
    // a few pixels inward then lands on a tile.
    let shown = false
    for (const nudge of [0, 6, 12]) {
      const x = area.x + area.width * fx + (fx > 0.5 ? -nudge : nudge)
      const y = area.y + area.height * fy + (fy > 0.5 ? -nudge : nudge)
      await page.mouse.move(x, y)
      shown = await tip.waitFor({ timeout: 2500 }).then(() => true, () => false)
      if (shown) break
    }
    if (!shown) throw new Error(`no hover card near ${fx},${fy}`)
    // The card may still show the last position for a frame after the move
    // (it was already open): judge it once it has followed the pointer.
    let t
    const inside = async () => {
      t = await box(tip)
      return !(t.x < area.x - 0.5 || t.y < area.y - 0.5 || t.x + t.width > area.x + area.width + 0.5 || t.y + t.height > area.y + area.height + 0.5)
    }
    await until(inside, 3000, () => `the hover card left the area at ${fx},${fy}: ${JSON.stringify(t)} in ${JSON.stringify(area)}`)
  }
  await page.mouse.move(0, 0)
  await tip.waitFor({ state: 'detached', timeout: 5000 })
  await page.setViewportSize({ width: 1280, height: 800 })

  // "Show in Finder" goes through the daemon: a folder gone since the scan
  // is refused there, and the page shows the daemon's words.
  await map.getByRole('button', { name: /^Home\W/ }).click()
  await page.getByRole('heading', { name: 'Largest in Home' }).waitFor({ timeout: 5000 })
  rmSync(join(home, 'Downloads'), { recursive: true, force: true })
  const seen = problems.length
  await page.getByTestId('space-largest').getByRole('listitem').filter({ hasText: 'Downloads' }).getByRole('button', { name: 'Show in file manager' }).click()
  await page.getByRole('alert').filter({ hasText: 'it’s no longer there' }).waitFor({ timeout: 10000 })
  forgetSince(problems, seen, /status of 404/)
})
