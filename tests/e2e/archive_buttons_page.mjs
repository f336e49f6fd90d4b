// The Archive buttons of the Developer and Applications pages against the
// real daemon signed in to the fake Google: a project archived from its
// row leaves the disk once the job card ends, its Restore button brings it
// back with its files, and an app archived from its row leaves
// Applications. The project's pipe cannot travel in the archive, and the
// card lists it as not archived. On a disk without room for an archive the card must say so
// instead, and nothing is removed.
//
// Usage: archive_buttons_page.mjs <daemon binary> <web app folder> <screenshot folder> <fake_google_server>
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, statfsSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { appBundle, curl, Daemon, forgetSince, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'
import { fakeGoogleEnv, signInThroughFake, startFakeGoogle } from './fake_google.mjs'

const usage = 'archive_buttons_page.mjs <daemon binary> <web app folder> <screenshot folder> <fake_google_server>'
const browser = await loadBrowser(usage, { more: 2 })
const [shots, fakeBin] = browser.rest
mkdirSync(shots, { recursive: true })
const { root, home, cleanup } = scratch('halvora-archive-')
const T = 90000

const project = join(home, 'Code', 'site')
const sources = { 'package.json': '{"name":"site","version":"1.0.0"}\n', 'index.js': 'console.log("site")\n', 'src/util.js': 'export const x = 1\n' }
for (const [rel, text] of Object.entries(sources)) {
  mkdirSync(join(project, rel, '..'), { recursive: true })
  writeFileSync(join(project, rel), text)
}
mkdirSync(join(project, 'node_modules', 'left-pad'), { recursive: true })
writeFileSync(join(project, 'node_modules', 'left-pad', 'index.js'), 'module.exports = 1\n')
execFileSync('mkfifo', [join(project, 'src', 'pipe')])
const old = Date.now() / 1000 - 120 * 86400
for (const rel of [...Object.keys(sources), 'src']) utimesSync(join(project, rel), old, old)
const bundle = appBundle(home, 'Quill', 'com.example.quill')

let fake
let daemon
const api = async (path, method = 'GET', body) =>
  JSON.parse(await curl(['-X', method, ...(body ? ['-H', 'Content-Type: application/json', '--data', JSON.stringify(body)] : []), `${daemon.url}${path}`]))

const teardown = () => fake?.stop()
await runPageTest('the Archive buttons archive a project and an app, and Restore brings the project back', { browser, daemon: () => daemon, cleanup, teardown }, async (t) => {
  fake = await startFakeGoogle(fakeBin)
  daemon = new Daemon(browser.daemonBin, root, await freePort(), { env: fakeGoogleEnv(fake) })
  await daemon.start()
  await api('/api/settings', 'PUT', { min_free_disk_percent: 1 })

  await signInThroughFake(daemon.url)
  const sv = statfsSync(join(root, 'cache'))
  const roomy = sv.bavail * sv.bsize > 2 ** 30

  const { page, problems } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })
  // The app bundle has no icon; its 404 is expected, any other is not.
  const notFound = []
  page.on('response', (r) => {
    if (r.status() === 404) notFound.push(r.url())
  })
  const card = page.getByRole('status').filter({ has: page.getByRole('progressbar') })

  // ---- Developer: Archive, confirm, the card ends and the folder is gone ----
  await page.goto(`${daemon.url}/#dev/archive`)
  const projectRow = page.locator('li').filter({ has: page.getByText('site', { exact: true }) })
  const archiveProject = projectRow.getByRole('button', { name: 'Archive', exact: true })
  await archiveProject.waitFor({ timeout: T })
  await until(() => archiveProject.isEnabled(), T, 'the project’s Archive button stayed disabled while signed in')
  await archiveProject.click()
  const confirm = page.getByRole('alertdialog').filter({ hasText: 'Archive site?' })
  await confirm.getByRole('button', { name: 'Archive', exact: true }).click()
  if (!roomy) {
    await card.filter({ hasText: 'not enough free space' }).waitFor({ timeout: T })
    if (!existsSync(join(project, 'package.json'))) throw new Error('a refused archive removed the project')
    console.log('note: under 1 GB free for the cache, so only the refusal was checked')
    return
  }
  await card.filter({ hasText: 'Archived project site to the cloud' }).filter({ hasText: '100%' }).waitFor({ timeout: T })
  await card.filter({ hasText: 'Not archived' }).getByRole('listitem').filter({ hasText: 'src/pipe (FIFO)' }).waitFor({ timeout: T })
  if (existsSync(project)) throw new Error('the project folder is still on disk after its archive ended')
  await page.getByRole('dialog', { name: 'site archived to the cloud' }).waitFor({ timeout: T })
  await page.keyboard.press('Escape')

  // ---- Restore from the archived list: the folder and its files are back ----
  const archivedRow = page.locator('li').filter({ hasText: /Code\/site · archived/ })
  await archivedRow.getByRole('button', { name: 'Restore' }).click({ timeout: T })
  await card.filter({ hasText: 'Restored site' }).waitFor({ timeout: T })
  for (const [rel, text] of Object.entries(sources)) {
    const p = join(project, rel)
    if (!existsSync(p) || readFileSync(p, 'utf8') !== text) throw new Error(`${rel} did not come back as it was`)
  }
  await t.audit(page, shots, 'archive-dev', (p) => p.getByText('Archived projects & apps').waitFor({ timeout: T }))

  // ---- Applications: Archive Quill, confirm, the bundle is gone ----
  await page.goto(`${daemon.url}/#apps/all`)
  const appRow = page.getByTestId('app-row').filter({ has: page.getByText('Quill', { exact: true }) })
  const archiveApp = appRow.getByRole('button', { name: 'Archive Quill to the cloud' })
  await archiveApp.waitFor({ timeout: T })
  await until(() => archiveApp.isEnabled(), T, 'the app’s Archive button stayed disabled while signed in')
  await archiveApp.click()
  await page.getByRole('alertdialog').filter({ hasText: 'Archive Quill to the cloud?' }).getByRole('button', { name: 'Archive', exact: true }).click()
  // The upload's own line reads "(100%)" while the job stands at 95 %, before
  // the bundle is removed: wait for the job's last word, done or failed.
  const appJob = card.filter({ hasText: 'Archiving Quill' })
  await appJob
    .filter({ hasText: /Archived app Quill(\.app)? to the cloud/ })
    .or(appJob.filter({ has: page.locator('.text-danger') }))
    .waitFor({ timeout: T })
  const failed = await appJob.locator('.text-danger').count()
  if (failed > 0) throw new Error(`the app archive failed: ${await card.innerText()}`)
  if (existsSync(bundle)) throw new Error('the app bundle is still there after its archive ended')
  await page.getByRole('dialog', { name: /^Quill(\.app)? archived to the cloud$/ }).waitFor({ timeout: T })
  await page.keyboard.press('Escape')
  await page.locator('#tab-archived').click()
  await t.audit(page, shots, 'archive-apps', (p) => p.getByText('Archived apps', { exact: true }).waitFor({ timeout: T }))

  const stray = notFound.filter((u) => !u.includes('/api/apps/icon?path='))
  if (stray.length > 0) throw new Error(`404 answers: ${stray.join(', ')}`)
  forgetSince(problems, 0, /status of 404/)
})
