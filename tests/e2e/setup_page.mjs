// The Setup page against the real daemon and the fake Google: the sign-in
// round trip through the fake consent page and the daemon's callback back
// to "/?tab=setup", with one automatic connection test; the one-click
// sign-in when the build carries a client; an own client file through the
// file chooser; a Drive API that refuses; the provider switch; a failed
// disconnect, and one refused for changes still owed to Google and then
// forced; a location the daemon refuses; and a mount at an edited location.
//
// Usage: setup_page.mjs <daemon binary> <web app folder> <screenshot folder> <fake_google_server>
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

import { Daemon, forgetProvoked, freePort, loadBrowser, rewriteStatus, runPageTest, scratch, until } from './harness.mjs'
import { startFakeGoogle } from './fake_google.mjs'

const browser = await loadBrowser('setup_page.mjs <daemon binary> <web app folder> <screenshot folder> <fake_google_server>', { more: 2 })
const [shots, fakeBin] = browser.rest
const { daemonBin } = browser
const T = 30000

const { root, cleanup } = scratch('halvora-setup-')
let fake
let daemon

// Requests the page sends to a route, with their method and body, in order.
function recorder(page) {
  const seen = []
  page.on('request', (r) => {
    const u = new URL(r.url())
    if (u.pathname.startsWith('/api/') && u.pathname !== '/api/status' && u.pathname !== '/api/events') seen.push({ method: r.method(), path: u.pathname, body: r.postData() })
  })
  return seen
}

const tiles = (page) => page.getByRole('list', { name: 'Connection checks' }).getByRole('listitem')
async function allGreen(page) {
  // The page may still be on its way back from the consent page.
  const passed = () => tiles(page).evaluateAll((els) => els.filter((e) => e.dataset.state === 'passed').length).catch(() => 0)
  await until(async () => (await passed()) === 4, T, 'the four checks never all passed')
}

// Signs in with the button named, through the fake consent and the
// callback page, and waits for the page to be back on Setup, connected and
// tested once without a click.
async function roundTrip(page, seen, button) {
  const before = seen.filter((r) => r.path === '/api/oauth/test').length
  await page.getByRole('button', { name: button, exact: true }).click()
  await page.waitForURL((u) => u.pathname === '/' && u.searchParams.get('tab') === 'setup', { timeout: T })
  await allGreen(page)
  await page.getByText('All 4 checks passed! Google Drive is live and syncing your files.').waitFor({ timeout: T })
  // Two status polls later there is still only the one automatic test.
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith('/api/status'), { timeout: T })
  const tests = seen.filter((r) => r.path === '/api/oauth/test').length - before
  if (tests !== 1) throw new Error(`${tests} connection tests ran after the sign-in, not 1`)
}

const teardown = () => fake?.stop()
await runPageTest('setup page', { browser, daemon: () => daemon, cleanup, teardown }, async (t) => {
  fake = await startFakeGoogle(fakeBin)

  // ---- a daemon with the fake's client pair in its environment ----
  daemon = new Daemon(daemonBin, root, await freePort(), {
    env: { ...fake.env, HALVORA_GOOGLE_CLIENT_ID: fake.clientId, HALVORA_GOOGLE_CLIENT_SECRET: fake.clientSecret },
  })
  await daemon.start()
  const first = await t.open()
  const { page, problems } = first
  const seen = recorder(page)
  await page.goto(`${daemon.url}/#setup`)
  const cloud = page.getByRole('tablist', { name: 'Cloud storage' })
  await page.getByRole('heading', { name: 'Step 3 — Sign in with Google' }).waitFor({ timeout: T })

  // The sandbox is one request; Google while not connected is none.
  await cloud.getByRole('tab', { name: 'Sandbox' }).click()
  // It claims no made-up size: on this disk it adds no room, and says so.
  await page.getByText('The sandbox keeps its copies in').waitFor({ timeout: T })
  await page.getByText('It adds no room: what moves there stays on this disk.').waitFor({ timeout: T })
  const sandboxPath = await page.locator('code').filter({ hasText: 'simulated-cloud' }).textContent()
  if (sandboxPath !== join(root, 'cache', 'simulated-cloud')) throw new Error(`the sandbox is said to be in ${sandboxPath}`)
  await until(() => seen.some((r) => r.path === '/api/provider'), T, 'choosing the sandbox sent nothing')
  await cloud.getByRole('tab', { name: 'Google Drive' }).click()
  await page.getByRole('heading', { name: 'Step 3 — Sign in with Google' }).waitFor({ timeout: T })
  const switches = seen.filter((r) => r.path === '/api/provider')
  if (switches.length !== 1 || JSON.stringify(JSON.parse(switches[0].body)) !== '{"mode":"simulated"}')
    throw new Error(`provider requests: ${JSON.stringify(switches)}`)

  // The one-click sign-in of a build with its own client: only step 0, no
  // step strip; its round trip ends on the simple step 4.
  await page.route('**/api/status', (route) => rewriteStatus(route, (s) => ({ ...s, gdrive_builtin: true, gdrive_custom: false })))
  await page.reload()
  await page.getByRole('heading', { name: 'Sign in with your Google account' }).waitFor({ timeout: T })
  if (await page.getByRole('navigation', { name: 'Connection steps' }).count()) throw new Error('simple mode shows the step strip')
  await t.audit(page, shots, 'setup-simple')
  await roundTrip(page, seen, 'Sign in with Google')
  await page.getByRole('heading', { name: 'Google Drive connection' }).waitFor({ timeout: T })
  await page.unroute('**/api/status')

  // A failed disconnect says why and leaves the wizard as it was.
  await page.route('**/api/oauth/disconnect', (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'token store is read-only' }) }),
  )
  await page.getByRole('button', { name: 'Disconnect Account' }).click()
  await page.getByRole('alert').filter({ hasText: 'token store is read-only' }).waitFor({ timeout: T })
  await page.unroute('**/api/oauth/disconnect')
  await forgetProvoked(problems, 500)

  // Changes still owed to Google are listed; a disconnect refused for them
  // can be forced, and the forced request says so.
  const owed = [
    { op: 'DELETE', path: '/old.txt', attempts: 2, last_error: 'drive api: HTTP 503' },
    { op: 'MOVE', path: '/b.txt', attempts: 0, last_error: '' },
  ]
  await page.route('**/api/status', (route) => rewriteStatus(route, (s) => ({ ...s, gdrive_pending_ops: 3, gdrive_pending: owed })))
  await page.route('**/api/oauth/disconnect', (route) => {
    const forced = JSON.parse(route.request().postData() || '{}').force === true
    return forced
      ? route.fulfill({ contentType: 'application/json', body: JSON.stringify({ disconnected: true, pending_ops: 3, message: 'They are kept.' }) })
      : route.fulfill({
          status: 409,
          contentType: 'application/json',
          body: JSON.stringify({ error: '3 changes are still waiting to reach Google Drive; sync or wait before disconnecting', pending_ops: 3 }),
        })
  })
  await page.reload()
  const owedBox = page.getByTestId('gdrive-pending')
  await owedBox.filter({ hasText: '3 changes are waiting to reach Google Drive.' }).waitFor({ timeout: T })
  for (const text of ['Remove /old.txt — drive api: HTTP 503', 'Move /b.txt', 'and 1 more'])
    await owedBox.getByText(text).waitFor({ timeout: T })
  await page.getByRole('button', { name: 'Disconnect Account' }).click()
  const refusal = page.getByRole('alert').filter({ hasText: '3 changes are still waiting to reach Google Drive' })
  await refusal.waitFor({ timeout: T })
  await t.audit(page, shots, 'setup-changes-waiting')
  await refusal.getByRole('button', { name: 'Disconnect anyway' }).click()
  await page.getByRole('status').filter({ hasText: 'Disconnected Google Drive. They are kept.' }).waitFor({ timeout: T })
  const disconnects = seen.filter((r) => r.path === '/api/oauth/disconnect').slice(-2).map((r) => r.body ?? null)
  if (JSON.stringify(disconnects) !== JSON.stringify([null, '{"force":true}'])) throw new Error(`disconnect requests: ${JSON.stringify(disconnects)}`)
  await page.unroute('**/api/oauth/disconnect')
  await page.unroute('**/api/status')
  await forgetProvoked(problems, 409)

  // Disconnected for real, the guided step 3 signs in again.
  await page.reload()
  await page.getByRole('heading', { name: 'Step 4 — Verify Google Drive Connection' }).waitFor({ timeout: T })
  await page.getByRole('button', { name: 'Disconnect Account' }).click()
  await page.getByRole('status').filter({ hasText: 'Disconnected Google Drive' }).waitFor({ timeout: T })
  await page.getByRole('heading', { name: 'Step 3 — Sign in with Google' }).waitFor({ timeout: T })
  await roundTrip(page, seen, 'Sign in with Google')
  await t.audit(page, shots, 'setup-connected')

  // The Drive API refuses: the red box, the fix link to the configured
  // console page, and the third tile's text.
  await fake.command('about-fails 403')
  await page.getByRole('button', { name: 'Run Connection Test' }).click()
  const box = page.getByRole('alert').filter({ hasText: 'Fix Now: Enable Google Drive API' })
  await box.waitFor({ timeout: T })
  const href = await box.getByRole('link', { name: /Fix Now/ }).getAttribute('href')
  if (!href?.startsWith(fake.consolePage)) throw new Error(`"Fix Now" goes to ${href}, not ${fake.consolePage}`)
  await tiles(page).filter({ hasText: 'Google Drive API Enabled' }).filter({ hasText: 'API check failed — see error below' }).waitFor({ timeout: T })
  await t.audit(page, shots, 'setup-api-refused')
  await fake.command('about-fails 0')

  // Mount at an edited location: the new path is saved before the mount.
  const mountState = async () => JSON.parse(await (await fetch(`${daemon.url}/api/status`)).text()).mount
  await until(async () => (await mountState())?.mounted, T, 'the drive never mounted at start')
  // The sidebar has its own mount button; these are the page's.
  const main = page.getByRole('main')
  const mainBtn = main.getByRole('button', { name: /^(Unmount|Mount drive|Working…)$/ })
  await main.getByRole('button', { name: 'Unmount', exact: true }).click()
  await page.getByRole('status').filter({ hasText: 'Drive unmounted' }).waitFor({ timeout: T })
  const field = page.getByRole('textbox', { name: 'Mount location' })
  await until(() => field.isEnabled(), T, 'the mount location stayed disabled after unmounting')
  // A location the daemon refuses is said under the field, in the
  // daemon's words, and nothing is mounted.
  const fromBad = seen.length
  await field.fill('~/Halvora-elsewhere')
  await main.getByRole('button', { name: 'Mount drive', exact: true }).click()
  await page.getByRole('alert').filter({ hasText: 'mount_path must be an absolute path (a leading "~" is not expanded)' }).waitFor({ timeout: T })
  if (seen.slice(fromBad).some((r) => r.path === '/api/mount')) throw new Error('a refused location was still mounted')
  await forgetProvoked(problems, 400)
  const newPath = join(root, 'elsewhere')
  await field.fill(newPath)
  if (await page.getByRole('alert').filter({ hasText: 'mount_path' }).count()) throw new Error('the refusal outlived an edit of the field')
  const from = seen.length
  await main.getByRole('button', { name: 'Mount drive', exact: true }).click()
  await page.getByRole('status').filter({ hasText: 'Drive mounted in your file manager' }).waitFor({ timeout: 60000 })
  const order = seen.slice(from).map((r) => `${r.method} ${r.path}`).filter((r) => r === 'PUT /api/settings' || r === 'POST /api/mount')
  if (order.join(',') !== 'PUT /api/settings,POST /api/mount') throw new Error(`mounting sent ${order.join(', ')}`)
  await until(async () => readFileSync('/proc/self/mounts', 'utf8').split('\n').some((l) => l.split(' ')[1] === newPath), T, `${newPath} is not in the mount table`)
  await until(async () => (await mainBtn.textContent()) === 'Unmount', T, 'the page never showed the drive mounted')
  if ((await field.inputValue()) !== newPath) throw new Error('the mount location did not keep the new path')

  if (problems.length > 0) throw new Error(problems.join('\n'))
  await first.context.close()
  if (!(await daemon.stop())) throw new Error('the daemon did not stop cleanly')

  // ---- a daemon with no client at all: the user's own client file ----
  const { root: root2, cleanup: cleanup2 } = scratch('halvora-setup-own-')
  let o2
  try {
    daemon = new Daemon(daemonBin, root2, await freePort(), { env: fake.env })
    await daemon.start()
    o2 = await t.open()
    const p2 = o2.page
    const seen2 = recorder(p2)
    await p2.goto(`${daemon.url}/#setup`)
    // With no client anywhere the page opens on the sandbox.
    await p2.getByText('The sandbox keeps its copies in').waitFor({ timeout: T })
    await p2.getByRole('button', { name: 'Connect Google Drive instead' }).click()
    await p2.getByRole('heading', { name: 'Step 1 — Enable the Google Drive API' }).waitFor({ timeout: T })
    await p2.getByRole('button', { name: 'I Enabled It — Next Step' }).click()
    await p2.getByRole('button', { name: 'I Created It — Sign In Next' }).click()
    await p2.getByRole('heading', { name: 'Step 3 — Sign in with Google' }).waitFor({ timeout: T })
    await t.audit(p2, shots, 'setup-own-project')
    const back = p2.waitForURL((u) => u.searchParams.get('tab') === 'setup', { timeout: T })
    await p2.locator('input[type=file][accept=".json"]').setInputFiles({ name: 'client_secret.json', mimeType: 'application/json', buffer: Buffer.from(fake.clientFile) })
    await back
    await allGreen(p2)
    const posted = seen2.filter((r) => r.path === '/api/oauth/credentials')
    if (posted.length !== 1 || JSON.parse(posted[0].body).installed?.client_id !== fake.clientId) throw new Error('the client file was not sent as chosen')
    if (o2.problems.length > 0) throw new Error(o2.problems.join('\n'))
  } finally {
    await o2?.context.close().catch(() => {})
    await daemon.stop()
    cleanup2()
  }
})
