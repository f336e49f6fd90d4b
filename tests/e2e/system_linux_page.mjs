// The System Junk page on a Linux home built like a real one: a browser's
// and an editor's caches, a Trash with its info notes, rotated logs, a .deb
// and an AppImage downloaded ten days ago. The page lists them in the
// categories a Linux user knows, and a clean of everything shown removes
// them from disk, each trashed file with its note.
//
// Usage: system_linux_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { existsSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'

import { Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('system_linux_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
mkdirSync(shots, { recursive: true })
const { root, home, cleanup } = scratch('halvora-system-linux-')
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

const file = (rel, bytes, days = 0) => {
  const p = join(home, rel)
  mkdirSync(dirname(p), { recursive: true })
  writeFileSync(p, Buffer.alloc(bytes, 'x'))
  if (days) {
    const t = Date.now() / 1000 - days * 86400
    utimesSync(p, t, t)
  }
  return p
}
const browserCache = file('.cache/mozilla/firefox/abc.default-release/cache2/entries/0A1B', 900 * 1024)
const editorCache = file('.cache/Code/CachedData/1a2b/chrome.js', 600 * 1024)
const trashed = file('.local/share/Trash/files/old report.pdf', 300 * 1024)
const note = file('.local/share/Trash/info/old report.pdf.trashinfo', 80)
const rotated = file('.local/state/editor/logs/editor.log.1', 96 * 1024)
const packed = file('.local/state/editor/logs/editor.log.2.gz', 32 * 1024)
const deb = file('Downloads/google-chrome-stable_current_amd64.deb', 700 * 1024, 10)
const appimage = file('Downloads/Obsidian-1.5.3.AppImage', 800 * 1024, 10)
const notes = file('Downloads/notes.txt', 10 * 1024, 10)

await runPageTest('the System Junk page shows and cleans a Linux home', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.goto(`${daemon.url}/#system`)
  await page.getByText(/kinds of junk · last checked/).waitFor({ timeout: 60000 })

  // Each category with what a Linux user recognises in it.
  const expectItem = async (category, name) => {
    const show = page.getByRole('button', { name: `Show ${category}` })
    if ((await page.getByRole('button', { name: `Hide ${category}` }).count()) === 0) await show.click()
    await page.getByRole('checkbox', { name: `Clean ${name}` }).waitFor({ timeout: 10000 })
  }
  await expectItem('App caches', 'mozilla')
  await expectItem('App caches', 'Code')
  await expectItem('Trash', 'old report.pdf')
  await expectItem('Log files', 'editor.log.1')
  await expectItem('Log files', 'editor.log.2.gz')
  await expectItem('Old installers', 'google-chrome-stable_current_amd64.deb')
  await expectItem('Old installers', 'Obsidian-1.5.3.AppImage')
  if ((await page.getByText('Installer packages, AppImages and disk images in Downloads').count()) === 0) {
    throw new Error('the installers category does not speak of this platform’s installers')
  }
  if ((await page.getByText(/Mac/).count()) !== 0) throw new Error('the page names a Mac')
  await page.getByRole('checkbox', { name: 'Clean Old installers' }).click()
  await t.audit(page, shots, 'system-junk-linux')

  await page.getByRole('button', { name: 'Clean Up…' }).click()
  const confirm = page.getByRole('alertdialog')
  await confirm.getByText('Old installers').waitFor({ timeout: 10000 })
  await confirm.getByRole('button', { name: 'Clean Up' }).click()
  await page.getByRole('dialog', { name: 'System junk cleaned' }).waitFor({ timeout: 60000 })
  await page.getByText('Logs, caches and leftovers your computer didn’t need.', { exact: false }).waitFor({ timeout: 10000 })

  await until(() => !existsSync(browserCache), 10000, 'the browser cache is still there')
  const left = [browserCache, editorCache, trashed, note, rotated, packed, deb, appimage].filter((p) => existsSync(p))
  if (left.length) throw new Error(`left on disk after the clean: ${left.join(', ')}`)
  if (!existsSync(notes)) throw new Error('a file of no category went')
  if (!existsSync(join(home, '.local/share/Trash/files'))) throw new Error('the Trash itself went')
})
