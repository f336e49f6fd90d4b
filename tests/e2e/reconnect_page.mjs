// Google withdraws the sign-in (the fake program's "revoke"): the dashboard
// says on every page that the connection must be renewed, the drive shows
// the new file waiting, the sandbox gets nothing, and "Connect again" leads
// to Setup, whose sign-in uploads what waited.
//
// Usage: reconnect_page.mjs <daemon binary> <web app folder> <screenshot folder> <fake_google_server>
import { readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { curl, Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'
import { fakeGoogleEnv, signInThroughFake, startFakeGoogle } from './fake_google.mjs'

const browser = await loadBrowser('reconnect_page.mjs <daemon binary> <web app folder> <screenshot folder> <fake_google_server>', { more: 2 })
const [shots, fakeBin] = browser.rest
const T = 30000

const { root, cleanup } = scratch('halvora-reconnect-')
let fake
let daemon

const api = async (path, method = 'GET', body) =>
  JSON.parse(await curl(['-X', method, ...(body ? ['-H', 'Content-Type: application/json', '--data', JSON.stringify(body)] : []), `${daemon.url}${path}`]))
const sandboxFiles = () => {
  const dir = join(root, 'cache', 'simulated-cloud')
  const count = (d) => {
    try {
      return readdirSync(d, { withFileTypes: true }).filter((e) => e.isFile()).length
    } catch {
      return 0
    }
  }
  return count(dir) + count(join(dir, '.trash'))
}
const atGoogle = async (name) => JSON.parse(await fake.command('list')).find((f) => f.name === name && !f.trashed)

const teardown = () => fake?.stop()
await runPageTest('a refused Google sign-in waits for Connect again', { browser, daemon: () => daemon, cleanup, teardown }, async (t) => {
  fake = await startFakeGoogle(fakeBin)
  daemon = new Daemon(browser.daemonBin, root, await freePort(), { env: fakeGoogleEnv(fake) })
  await daemon.start()
  await api('/api/settings', 'PUT', { min_free_disk_percent: 1 })
  await signInThroughFake(daemon.url)

  // Google withdraws the grant; the next cloud call finds out.
  await fake.command('revoke')
  await fake.command('expire')
  const file = join(root, 'waiting.txt')
  writeFileSync(file, 'written after the grant was withdrawn\n')
  await curl(['-F', `files=@${file}`, `${daemon.url}/api/files/upload`])
  await curl(['-X', 'POST', '-o', '/dev/null', `${daemon.url}/api/actions/sync`])
  const status = await until(async () => {
    const s = await api('/api/status')
    return s.gdrive_needs_reconnect ? s : null
  }, T, 'the status never asked for a new sign-in')
  if (status.active_provider !== 'gdrive' || status.provider_mode !== 'gdrive') throw new Error(`not on Google: ${JSON.stringify(status)}`)
  if (sandboxFiles() !== 0) throw new Error('a file went to the sandbox while the choice is Google')

  const { page } = await t.open()
  await page.goto(`${daemon.url}/#drive`)
  const banner = page.getByRole('alert').filter({ hasText: 'Google Drive needs you to sign in again' })
  await banner.waitFor({ timeout: T })
  const row = page.getByRole('row').filter({ hasText: 'waiting.txt' })
  await row.getByText('Waiting', { exact: true }).waitFor({ timeout: T })
  await t.audit(page, shots, 'reconnect-banner', async (p) => {
    await p.getByRole('alert').filter({ hasText: 'Google Drive needs you to sign in again' }).waitFor({ timeout: T })
  })
  if (await atGoogle('waiting.txt')) throw new Error('the file reached Google without a sign-in')

  // The banner leads to Setup, which says why and signs in again.
  await banner.getByRole('button', { name: 'Connect again' }).click()
  await page.getByRole('heading', { name: 'Step 3 — Sign in with Google' }).waitFor({ timeout: T })
  await page.getByRole('status').filter({ hasText: 'Google no longer accepts Halvora’s sign-in' }).waitFor({ timeout: T })
  await t.audit(page, shots, 'reconnect-setup')
  await page.getByRole('main').getByRole('button', { name: 'Connect again', exact: true }).click()
  await page.waitForURL((u) => u.pathname === '/' && u.searchParams.get('tab') === 'setup', { timeout: T })
  await until(async () => {
    const s = await api('/api/status')
    return s.gdrive_connected && !s.gdrive_needs_reconnect
  }, T, 'the new sign-in did not take')
  await until(() => atGoogle('waiting.txt'), T, 'the waiting file never reached Google')
  await page.getByRole('alert').filter({ hasText: 'Google Drive needs you to sign in again' }).waitFor({ state: 'detached', timeout: T })
  if (sandboxFiles() !== 0) throw new Error('a file went to the sandbox')
})
