// Every page of the dashboard (its window title too), each of its sub-tabs, and the daemon's own
// answers, on a small Linux home (an autostart entry and a user unit, an
// app's cache, a trashed file, a downloaded package, a project with its
// dependencies): nothing a user reads names a Mac, its apps or its places. One daemon and one browser for all of it. The list
// holds words only a Mac has; words this platform shares (Trash, Downloads,
// Docker, Homebrew) are not on it.
//
// Usage: linux_words_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { mkdirSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'

import { Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('linux_words_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
mkdirSync(shots, { recursive: true })
if (process.platform !== 'linux') {
  console.log('ok: skipped, this checks the Linux words')
  process.exit(0)
}

const MAC_ONLY = [
  /\bmacOS\b/, /\bMac\b/, /\bMacintosh\b/, /\bFinder\b/, /\bXcode\b/, /\bMail\b/, /\biCloud\b/, /\bSpotlight\b/,
  /\bQuick ?Look\b/, /\bLaunch ?Agents?\b/, /\bLaunch ?Daemons?\b/, /\blaunchd\b/, /~\/Library\b/, /\bLibrary\//,
  /\w\.app\b/, /\bDock\b/, /\bKeychain\b/, /\bTime Machine\b/, /\biPhone\b/, /\biPad\b/, /\biTunes\b/,
  /\bFull Disk Access\b/, /\bSystem (Settings|Preferences)\b/, /\bLogin Items\b/, /\bSafari\b/,
]
const PAGES = ['overview', 'space', 'system', 'mac', 'dupes', 'dev', 'apps', 'autopilot', 'startup', 'drive', 'deleted', 'activity', 'rules', 'setup']
// Answers the pages read on their own; the space map's walks the whole disk.
const ANSWERS = [
  '/api/status', '/api/activity', '/api/mac/scan?stale_only=false', '/api/dev/scan', '/api/dev/auto', '/api/insights',
  '/api/dupes/scan', '/api/devtools/docker', '/api/startup', '/api/system/scan', '/api/system/auto', '/api/apps/scan',
  '/api/autopilot', '/api/settings',
]

const macWords = (text) => {
  const hits = []
  for (const re of MAC_ONLY) {
    const m = text.match(new RegExp(`.{0,40}${re.source}.{0,40}`))
    if (m) hits.push(`${re.source}: “${m[0].replace(/\s+/g, ' ').trim()}”`)
  }
  return hits
}

// Every string of an answer (keys are the API's names, not text shown).
const strings = (v, out = []) => {
  if (typeof v === 'string') out.push(v)
  else if (Array.isArray(v)) for (const x of v) strings(x, out)
  else if (v && typeof v === 'object') for (const x of Object.values(v)) strings(x, out)
  return out
}

const { root, home, cleanup } = scratch('halvora-linux-words-')
const file = (rel, data, days = 0) => {
  const p = join(home, rel)
  mkdirSync(dirname(p), { recursive: true })
  writeFileSync(p, data)
  if (days) {
    const t = Date.now() / 1000 - days * 86400
    utimesSync(p, t, t)
  }
  return p
}
file('.config/autostart/notes-sync.desktop', '[Desktop Entry]\nType=Application\nName=Notes Sync\nExec=/bin/sleep 600\n')
const unit = file('.config/systemd/user/backup.service', '[Unit]\nDescription=Backup\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=default.target\n')
mkdirSync(join(home, '.config/systemd/user/default.target.wants'))
symlinkSync(unit, join(home, '.config/systemd/user/default.target.wants/backup.service'))
file('.cache/editor/CachedData/blob', Buffer.alloc(400 * 1024, 'x'))
file('.local/share/Trash/files/old report.pdf', Buffer.alloc(64 * 1024, 'x'))
file('.local/share/Trash/info/old report.pdf.trashinfo', '[Trash Info]\nPath=/home/old report.pdf\nDeletionDate=2026-01-01T10:00:00\n')
file('Downloads/tool_1.0_amd64.deb', Buffer.alloc(200 * 1024, 'x'), 10)
file('projects/site/package.json', '{"name":"site"}\n', 60)
file('projects/site/node_modules/left-pad/index.js', Buffer.alloc(300 * 1024, 'x'), 60)
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

await runPageTest('no page, tab or answer names a Mac on Linux', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })
  // What a user reads: the text, and the names and hints given to controls.
  const shown = () =>
    page.evaluate(() => {
      const parts = [document.title, document.body.innerText]
      for (const el of document.querySelectorAll('[title], [aria-label], [placeholder], [alt]')) {
        for (const a of ['title', 'aria-label', 'placeholder', 'alt']) if (el.getAttribute(a)) parts.push(el.getAttribute(a))
      }
      return parts.join('\n')
    })
  // A page is read once its loading rows are gone.
  const settled = async () => {
    await page.getByRole('heading', { level: 1 }).waitFor({ timeout: 30000 })
    await until(async () => (await page.locator('[aria-busy="true"]').count()) === 0, 60000, 'the page kept loading')
  }

  for (const id of PAGES) {
    const statusSeen = page.waitForResponse((r) => r.url().endsWith('/api/status'), { timeout: 30000 })
    await page.goto(`${daemon.url}/#${id}`)
    await page.reload()
    await statusSeen
    await settled()
    // The window's title names this platform once the status is in.
    const title = 'Halvora — Unified Cloud Storage for Linux'
    let seen = ''
    await until(async () => (seen = await page.title()) === title, 30000, () => `${id}: the title is “${seen}”, not “${title}”`)
    for (const hit of macWords(await shown())) t.found.push(`${id}: ${hit}`)
    // The app caches a Mac keeps in ~/Library have no row here: it would
    // always read 0 and open a tab this platform does not show.
    if (id === 'overview') {
      await page.getByTestId('recommendations').waitFor({ timeout: 30000 })
      if (await page.locator('[data-row="caches"]').count()) t.found.push('overview: a "Clear app caches" row for ~/Library/Caches')
    }
    const tabs = page.getByRole('tablist').first().getByRole('tab')
    const count = (await page.getByRole('tablist').count()) > 0 ? await tabs.count() : 0
    for (let i = 0; i < count; i++) {
      const tab = tabs.nth(i)
      const name = (await tab.innerText()).trim().split('\n')[0]
      await tab.click()
      await settled()
      for (const hit of macWords(await shown())) t.found.push(`${id} › ${name}: ${hit}`)
    }
    await page.screenshot({ path: join(shots, `linux-words-${id}.png`), fullPage: true })
  }

  // The answers, once the scans the pages started are done.
  for (const path of ANSWERS) {
    let body
    await until(async () => {
      const r = await fetch(`${daemon.url}${path}`)
      body = await r.json()
      return !(body && typeof body === 'object' && (body.scanning === true || body.busy === true))
    }, 120000, `${path} kept scanning`)
    for (const s of strings(body)) for (const hit of macWords(s)) t.found.push(`${path}: ${hit}`)
  }
})
