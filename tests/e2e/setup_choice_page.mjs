// The Setup page never changes the cloud on its own: signed in to the fake
// Google, the sandbox is chosen on Setup and the page reloaded; it shows
// the sandbox, runs no connection test and sends no switch, and the daemon
// stays on the sandbox through the status polls that follow. A switch made
// from outside then shows on the page opened after it.
//
// Usage: setup_choice_page.mjs <daemon binary> <web app folder> <screenshot folder> <fake_google_server>
import { join } from 'node:path'

import { curl, Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'
import { fakeGoogleEnv, signInThroughFake, startFakeGoogle } from './fake_google.mjs'

const usage = 'setup_choice_page.mjs <daemon binary> <web app folder> <screenshot folder> <fake_google_server>'
const browser = await loadBrowser(usage, { more: 2 })
const [shots, fakeBin] = browser.rest
const { root, cleanup } = scratch('halvora-setup-choice-')
const T = 60000

let fake
let daemon
const api = async (path, method = 'GET', body) =>
  JSON.parse(await curl(['-X', method, ...(body ? ['-H', 'Content-Type: application/json', '--data', JSON.stringify(body)] : []), `${daemon.url}${path}`]))
const active = async () => (await api('/api/status')).active_provider

const teardown = () => fake?.stop()
await runPageTest('a reloaded Setup page keeps the cloud the user chose', { browser, daemon: () => daemon, cleanup, teardown }, async (t) => {
  fake = await startFakeGoogle(fakeBin)
  daemon = new Daemon(browser.daemonBin, root, await freePort(), { env: fakeGoogleEnv(fake) })
  await daemon.start()
  await signInThroughFake(daemon.url)
  if ((await active()) !== 'gdrive') await api('/api/provider', 'POST', { mode: 'gdrive' })
  await until(async () => (await active()) === 'gdrive', T, 'the daemon never used the fake Google')

  const { page } = await t.open()
  const cloud = page.getByRole('tablist', { name: 'Cloud storage' })
  const selected = (name) => cloud.getByRole('tab', { name, selected: true })
  await page.goto(`${daemon.url}/#setup`)
  await selected('Google Drive').waitFor({ timeout: T })
  await cloud.getByRole('tab', { name: 'Sandbox' }).click()
  await until(async () => (await active()) === 'simulated', T, 'choosing the sandbox did not reach the daemon')

  // What the reloaded page sends that could change the cloud.
  const sent = []
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname
    if (path === '/api/oauth/test' || path === '/api/provider') sent.push(`${r.method()} ${path}`)
  })
  await page.reload()
  await selected('Sandbox').waitFor({ timeout: T })
  await page.getByText('The sandbox keeps its copies in').waitFor({ timeout: T })
  // Two status polls after the reload: time for anything the page would do
  // of itself to have been done and to show in the daemon.
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status', { timeout: T })
  if (sent.length > 0) throw new Error(`the reloaded page sent ${sent.join(', ')}`)
  const now = await active()
  if (now !== 'simulated') throw new Error(`the reloaded Setup page left the daemon on ${now}`)
  if (!(await selected('Sandbox').count())) throw new Error('the page no longer shows the sandbox')
  await page.screenshot({ path: join(shots, 'setup-choice-sandbox-kept.png') })

  // The daemon's choice made elsewhere is what a page opened afterwards shows.
  await api('/api/provider', 'POST', { mode: 'gdrive' })
  await page.reload()
  await selected('Google Drive').waitFor({ timeout: T })
})
