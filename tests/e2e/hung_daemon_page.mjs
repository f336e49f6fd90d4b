// A daemon that stops answering while its socket stays open (SIGSTOP): the
// page must not go on saying "Connected" beside its last figures. It shows
// the banner once the heartbeat falls silent, and after SIGCONT everything
// comes back by itself: the banner goes and the figures move again; and
// "Connected" after a recovery waits for the event stream, so a stop right
// after it is told as quickly as the first.
//
// Usage: hung_daemon_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { curl, Daemon, forgetSince, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('hung_daemon_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
// Only an overall limit against a hang: the banner's own timing is the
// heartbeat's (1 s here), but a loaded machine may be slow to draw it.
const T = 60000

const { root, cleanup } = scratch('halvora-hung-')
const daemon = new Daemon(browser.daemonBin, root, await freePort(), { args: ['-heartbeat-ms', '1000'] })

await runPageTest('a stopped daemon is told, and a resumed one recovers by itself', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page, problems, expectText } = await t.open()
  await page.goto(`${daemon.url}/#drive`)
  await expectText('connection-state', 'Connected')
  // The drive's own figure, from the status.
  const inHalvora = () =>
    page.evaluate(() => {
      const label = [...document.querySelectorAll('div')].find((d) => d.textContent === 'In Halvora')
      return label?.nextElementSibling?.textContent ?? null
    })
  const before = await until(inHalvora, T, 'the drive summary never showed "In Halvora"')

  const banner = page.getByRole('alert').filter({ hasText: 'Can’t reach the Halvora service' })
  const seen = problems.length
  daemon.child.kill('SIGSTOP')
  await banner.waitFor({ timeout: T })
  await expectText('connection-state', 'Reconnecting')
  // The words themselves (not their box, which may be narrower) stay clear
  // of the sidebar's buttons.
  const clash = await page.evaluate(() => {
    const state = document.querySelector('[data-testid="connection-state"]')
    const range = document.createRange()
    range.selectNodeContents(state)
    const text = range.getBoundingClientRect()
    const hits = []
    for (const b of state.closest('aside').querySelectorAll('button')) {
      const r = b.getBoundingClientRect()
      if (r.width && text.left < r.right && r.left < text.right && text.top < r.bottom && r.top < text.bottom) hits.push(b.getAttribute('aria-label') || b.textContent)
    }
    return hits
  })
  if (clash.length > 0) throw new Error(`"Reconnecting…" runs under ${clash.join(', ')}`)
  const stillDown = async (p) => {
    await p.getByRole('alert').filter({ hasText: 'Can’t reach the Halvora service' }).waitFor({ timeout: T })
  }
  await t.audit(page, shots, 'hung-daemon-light', stillDown)
  await page.emulateMedia({ colorScheme: 'dark' })
  await t.audit(page, shots, 'hung-daemon-dark', stillDown)
  await page.emulateMedia({ colorScheme: 'light' })

  daemon.child.kill('SIGCONT')
  await page.getByTestId('connection-state').filter({ hasText: 'Connected' }).waitFor({ timeout: T })
  await banner.waitFor({ state: 'detached', timeout: T })

  // The figures follow the daemon again: a file added from outside shows
  // in the drive's total without a reload.
  const file = join(root, 'after-resume.bin')
  writeFileSync(file, Buffer.alloc(512 * 1024, 7))
  await curl(['-F', `files=@${file}`, '-o', '/dev/null', `${daemon.url}/api/files/upload`])
  await until(async () => {
    const now = await inHalvora()
    return now !== null && now !== before
  }, T, `"In Halvora" stayed at ${before} after the daemon came back`)
  if ((await banner.count()) > 0) throw new Error('the banner came back after the daemon answered again')

  // Stopped again just after it recovered. Whatever answered first after
  // SIGCONT, "Connected" waits for the event stream: a status answer alone
  // says nothing of the next second, and a daemon stopped again before the
  // stream reopened would go on looking connected until a poll timed out.
  // The stream's reopening is held back here until a status answer has
  // come in and been drawn, so the page has every chance to say it early.
  daemon.child.kill('SIGSTOP')
  await expectText('connection-state', 'Reconnecting')
  await page.evaluate(() => {
    window.__streamReleased = false
    window.__states = []
    const el = document.querySelector('[data-testid="connection-state"]')
    new MutationObserver(() => window.__states.push({ text: el.textContent, released: window.__streamReleased })).observe(el, {
      subtree: true,
      characterData: true,
      childList: true,
    })
  })
  let release
  const held = new Promise((r) => (release = r))
  await page.route('**/api/events', async (route) => {
    await held
    await route.continue()
  })
  const statusAnswered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status' && r.status() === 200, { timeout: T })
  daemon.child.kill('SIGCONT')
  await statusAnswered
  // Two frames: React has drawn what the answer set off.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  await page.evaluate(() => (window.__streamReleased = true))
  release()
  await page.getByTestId('connection-state').filter({ hasText: 'Connected' }).waitFor({ timeout: T })
  const early = await page.evaluate(() => window.__states.filter((s) => s.text.includes('Connected') && !s.released))
  if (early.length > 0) throw new Error('the page said "Connected" on a status answer while its event stream was not open again')
  await page.unroute('**/api/events')

  // And a stop right after that is told by the heartbeat's silence.
  daemon.child.kill('SIGSTOP')
  await expectText('connection-state', 'Reconnecting')
  await banner.waitFor({ timeout: T })
  daemon.child.kill('SIGCONT')
  await page.getByTestId('connection-state').filter({ hasText: 'Connected' }).waitFor({ timeout: T })
  // Calls cut off while the daemon stood still are what this test is about.
  forgetSince(problems, seen, /ERR_|Failed to load resource|did not respond in time/)
})
