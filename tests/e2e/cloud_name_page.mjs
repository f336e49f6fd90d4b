// How the pages name the cloud, against the real daemon: with no Google
// account the simulated cloud is called what it is, its made-up size is
// never added to this computer's space, and no share link is offered;
// once the fake Google is signed in and chosen, Google Drive is named with
// its account and quota, and files can be shared. Autopilot's rules and
// Recently Deleted's trash name the cloud in use too. Screenshots of the
// Overview and Files pages in both cases, light and dark, at two sizes.
//
// Usage: cloud_name_page.mjs <daemon binary> <web app folder> <screenshot folder> <fake_google_server>
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { checkAxeAtTwoSizes, curl, Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'
import { fakeGoogleEnv, signInThroughFake, startFakeGoogle } from './fake_google.mjs'

const usage = 'cloud_name_page.mjs <daemon binary> <web app folder> <screenshot folder> <fake_google_server>'
const browser = await loadBrowser(usage, { more: 2 })
const [shots, fakeBin] = browser.rest
mkdirSync(shots, { recursive: true })
const { root, cleanup } = scratch('halvora-cloud-name-')
const T = 60000
const SIM = 'Simulated cloud on this computer'

let fake
let daemon
const api = async (path, method = 'GET', body) =>
  JSON.parse(await curl(['-X', method, ...(body ? ['-H', 'Content-Type: application/json', '--data', JSON.stringify(body)] : []), `${daemon.url}${path}`]))

const teardown = () => fake?.stop()
await runPageTest('the pages name the cloud in use, and only Google’s own figures are Google’s', { browser, daemon: () => daemon, cleanup, teardown }, async (t) => {
  fake = await startFakeGoogle(fakeBin)
  daemon = new Daemon(browser.daemonBin, root, await freePort(), { env: fakeGoogleEnv(fake) })
  await daemon.start()
  await api('/api/settings', 'PUT', { min_free_disk_percent: 1, auto_offload_mac_folders: false })
  await api('/api/files/demo-seed', 'POST')
  // A file with a cloud copy: the one kind of row a share link is offered on.
  const uploaded = async () => (await api('/api/files?path=%2F')).nodes?.find((n) => !n.is_dir && n.gdrive_id)
  await until(async () => (await api('/api/actions/sync', 'POST')) && uploaded(), T, 'no sample file reached the simulated cloud')
  const file = await uploaded()

  const { page } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })
  // Both themes, both sizes: axe, then the screenshots.
  const shoot = async (name, ready) => {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme })
      t.found.push(...(await checkAxeAtTwoSizes(page, { shots, name: `${name}-${scheme}`, ready })))
    }
    await page.emulateMedia({ colorScheme: 'light' })
  }
  const noGoogle = async (where, text) => {
    for (const bad of [/Google Drive/, /\b2\.0 TB\b/]) {
      if (bad.test(text)) throw new Error(`${where} says ${bad} with no Google account:\n${text}`)
    }
  }

  // ---- No account: the simulated cloud ----
  const status = await api('/api/status')
  if (status.provider_name !== SIM || status.can_share !== false) {
    throw new Error(`the status names the sandbox ${JSON.stringify(status.provider_name)} (can_share ${status.can_share})`)
  }
  const recs = await api('/api/recommendations')
  if (recs.cloud_name !== SIM || recs.cloud_total_bytes !== 0) {
    throw new Error(`the recommendations give the sandbox ${JSON.stringify(recs.cloud_name)} with ${recs.cloud_total_bytes} bytes`)
  }

  await page.goto(`${daemon.url}/#overview`)
  const main = page.locator('main')
  await page.getByTestId('volume-free').filter({ hasText: /\d/ }).waitFor({ timeout: T })
  await page.getByTestId('recommendations').waitFor({ timeout: T })
  await noGoogle('the Overview’s recommendations', await main.innerText())
  await page.locator('#tab-storage').click()
  await page.getByText('What’s using your space').waitFor({ timeout: T })
  await noGoogle('the Overview’s storage', await main.innerText())
  await page.locator('#tab-foryou').click()
  await shoot('cloud-name-overview-sandbox', () => page.getByTestId('recommendations').waitFor({ timeout: T }))

  await page.goto(`${daemon.url}/#drive`)
  const hero = main.locator('.volume-card').filter({ hasText: 'Saved by the cloud' })
  await hero.getByText(SIM, { exact: true }).waitFor({ timeout: T })
  const heroText = await hero.innerText()
  if (/plus|\b2\.0 TB\b|Local sandbox/.test(heroText)) throw new Error(`the drive summary counts or names the sandbox as a cloud of its own:\n${heroText}`)
  const row = page.getByRole('table', { name: 'Files' }).getByRole('row').filter({ has: page.getByText(file.name, { exact: true }) })
  await row.waitFor({ timeout: T })
  await row.hover()
  await row.getByRole('button', { name: 'Delete' }).waitFor({ timeout: T })
  if (await row.getByRole('button', { name: 'Copy Google Drive link' }).count()) throw new Error('a share link is offered on the simulated cloud')
  await shoot('cloud-name-files-sandbox', () => row.waitFor({ timeout: T }))

  // Autopilot's rules and Recently Deleted's trash name the sandbox, not
  // Google: a second uploaded file is deleted so its cloud copy is in the
  // sandbox's trash.
  const SIM_TEXT = 'the simulated cloud on this computer'
  const rulesText = async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.goto(`${daemon.url}/#autopilot`)
    const rules = page.getByTestId('autopilot-rules')
    await rules.getByText(/Screenshots and screen recordings older than/).waitFor({ timeout: T })
    return rules.innerText()
  }
  const sandboxRules = await rulesText()
  await noGoogle('the Autopilot rules', sandboxRules)
  if (!sandboxRules.includes(`move to ${SIM_TEXT}`)) throw new Error(`the Autopilot rules do not name the sandbox:\n${sandboxRules}`)
  const trashedFile = join(root, 'trashed.txt')
  writeFileSync(trashedFile, 'kept in the cloud’s trash\n')
  await curl(['-F', 'parent_path=/', '-F', `files=@${trashedFile}`, '-o', '/dev/null', `${daemon.url}/api/files/upload`])
  const trashedUp = async () => (await api('/api/files?path=%2F')).nodes?.find((n) => n.name === 'trashed.txt' && n.gdrive_id)
  await until(async () => (await api('/api/actions/sync', 'POST')) && trashedUp(), T, 'trashed.txt never reached the simulated cloud')
  const gone = await trashedUp()
  await api(`/api/files/${gone.inode}`, 'DELETE')
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.goto(`${daemon.url}/#deleted`)
  const trashed = page.getByRole('listitem').filter({ has: page.getByText(gone.name, { exact: true }) })
  const trashHint = trashed.locator('[title^="Kept in"]')
  await trashHint.waitFor({ timeout: T })
  const hint = await trashHint.getAttribute('title')
  if (hint !== `Kept in the trash of ${SIM_TEXT}`) throw new Error(`a deleted file's cloud copy is said to be “${hint}”`)
  await page.getByRole('checkbox', { name: `Select ${gone.name}`, exact: true }).click()
  await page.getByRole('button', { name: 'Delete Now…' }).click()
  const purge = page.getByRole('alertdialog', { name: 'Delete 1 file for good?' })
  await purge.waitFor({ timeout: T })
  const purgeText = await purge.innerText()
  await noGoogle('the purge dialog', purgeText)
  if (!purgeText.includes(`from the trash of ${SIM_TEXT}`)) throw new Error(`the purge dialog does not name the sandbox's trash:\n${purgeText}`)
  await purge.getByRole('button', { name: 'Cancel' }).click()
  await purge.waitFor({ state: 'detached', timeout: T })

  // ---- Google signed in and chosen ----
  await fake.command('quota 16106127360 5368709120')
  await fake.command('email someone@example.com')
  await signInThroughFake(daemon.url)
  if ((await api('/api/status')).active_provider !== 'gdrive') await api('/api/provider', 'POST', { mode: 'gdrive' })
  let last
  await until(async () => {
    last = await api('/api/status')
    return last.provider_name === 'Google Drive' && last.can_share === true && last.quota?.limit_bytes === 16106127360
  }, T, () => `the status never named Google Drive with its quota: ${JSON.stringify({ ...last, config: undefined, platform: undefined, stats: undefined })}`)

  await page.goto(`${daemon.url}/#overview`)
  await main.getByText(/With Google Drive:/).waitFor({ timeout: T })
  await shoot('cloud-name-overview-google', () => main.getByText(/With Google Drive:/).waitFor({ timeout: T }))

  await page.goto(`${daemon.url}/#drive`)
  await hero.getByText('someone@example.com', { exact: true }).waitFor({ timeout: T })
  await hero.getByText(/plus Google Drive \(/).waitFor({ timeout: T })
  await row.waitFor({ timeout: T })
  await row.hover()
  await row.getByRole('button', { name: 'Copy Google Drive link' }).waitFor({ timeout: T })
  await shoot('cloud-name-files-google', () => row.waitFor({ timeout: T }))

  // Signed in, the rules move files to Google Drive by name.
  const googleRules = await rulesText()
  if (!googleRules.includes('move to Google Drive') || googleRules.includes(SIM_TEXT)) {
    throw new Error(`with Google chosen the Autopilot rules say:\n${googleRules}`)
  }
})
