// A clean-up outlives the page that started it. The Docker client is a
// recorded one (HV_TOOL_PATH) whose prunes wait on a pipe the test holds,
// so the page surely goes away mid-clean: reloaded, the page shows the
// clean's dialog again, follows it once the pipe lets go and ends with
// what the daemon recorded; closed, that end is not shown again. A tab
// that left mid-clean and came back after its end is shown the end.
// Screenshots of the picked-up dialog, light and dark, at two sizes.
//
// Usage: clean_reload_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { checkAxeAtTwoSizes, Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('clean_reload_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
mkdirSync(shots, { recursive: true })
const { root, cleanup } = scratch('halvora-clean-reload-')
const T = 60000

// The client answers from files; `calls` gets one line per run, each
// argument followed by "|". The image and volume prunes first read the
// pipe `hold`, which blocks them until the test writes to it.
const fake = join(root, 'fake-docker')
mkdirSync(fake)
const calls = join(fake, 'calls')
const hold = join(fake, 'hold')
execFileSync('mkfifo', [hold])
writeFileSync(join(fake, 'df'), [
  '{"Active":"2","Reclaimable":"1.5GB (60%)","Size":"2.5GB","TotalCount":"5","Type":"Images"}',
  '{"Active":"1","Reclaimable":"20MB (50%)","Size":"40MB","TotalCount":"3","Type":"Containers"}',
  '{"Active":"1","Reclaimable":"300MB (75%)","Size":"400MB","TotalCount":"4","Type":"Local Volumes"}',
  '',
].join('\n'))
writeFileSync(join(fake, 'docker'), `#!/bin/sh
line=''
for a in "$@"; do line="$line$a|"; done
printf '%s\\n' "$line" >> '${calls}'
case "$1 $2" in
  'system df') cat '${join(fake, 'df')}' ;;
  'image prune') cat '${hold}' > /dev/null; printf 'Deleted Images:\\nuntagged: web:old\\n\\nTotal reclaimed space: 1.5GB\\n' ;;
  'container prune') printf 'Deleted Containers:\\n4f1c\\n\\nTotal reclaimed space: 20MB\\n' ;;
  'volume prune') cat '${hold}' > /dev/null; printf 'Deleted Volumes:\\npgdata\\n\\nTotal reclaimed space: 300MB\\n' ;;
  *) echo "unexpected: $*" >&2; exit 1 ;;
esac
`)
chmodSync(join(fake, 'docker'), 0o755)
const ran = (prefix) => existsSync(calls) && readFileSync(calls, 'utf8').split('\n').some((l) => l.startsWith(prefix))
// Opening the pipe's other end waits for the prune to be reading it.
const release = () => writeFileSync(hold, 'go\n')

const daemon = new Daemon(browser.daemonBin, root, await freePort(), { env: { HV_TOOL_PATH: `docker=${join(fake, 'docker')}` } })

await runPageTest('a page reloaded or reopened mid-clean shows the clean and its recorded end', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })
  const recorded = async () => (await (await fetch(`${daemon.url}/api/clean/progress?kind=docker`)).json()).result
  const startClean = async (checkbox, prune) => {
    const box = page.getByRole('checkbox', { name: checkbox })
    await box.waitFor({ timeout: T })
    if ((await box.getAttribute('aria-checked')) !== 'true') await box.click()
    await page.getByRole('button', { name: 'Clean Up…' }).click()
    await page.getByRole('alertdialog').getByRole('button', { name: 'Clean Up' }).click()
    await page.getByRole('dialog', { name: 'Cleaning up Docker' }).waitFor({ timeout: T })
    await until(() => ran(prune), T, `the client never ran ${prune}`)
  }
  // The picked-up dialog, once the page has asked for every kind's clean.
  const loaded = async (go) => {
    let asked = 0
    const count = (r) => {
      if (r.url().includes('/api/clean/progress?kind=')) asked++
    }
    page.on('response', count)
    await go()
    await until(() => asked >= 5, T, `the page asked for ${asked} kinds of clean`)
    page.off('response', count)
  }

  await page.goto(`${daemon.url}/#dev/docker`)
  for (const name of ['Clean Unused images', 'Clean Stopped containers']) await page.getByRole('checkbox', { name }).waitFor({ timeout: T })
  if ((await page.getByRole('checkbox', { name: 'Clean Unused volumes' }).getAttribute('aria-checked')) !== 'false') throw new Error('volumes were preselected')
  await startClean('Clean Unused images', 'image|prune|')

  // Reloaded while the images prune waits: the same clean is on show.
  await page.reload()
  const running = page.getByRole('dialog', { name: 'Cleaning up Docker' })
  await running.waitFor({ timeout: T })
  if ((await running.getAttribute('aria-busy')) !== 'true') throw new Error('the picked-up clean is not shown as running')
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme })
    t.found.push(...(await checkAxeAtTwoSizes(page, { shots, name: `clean-reload-running-${scheme}`, ready: () => running.waitFor({ timeout: T }) })))
  }
  await page.emulateMedia({ colorScheme: 'light' })
  await page.setViewportSize({ width: 1280, height: 800 })

  // It ends with the daemon's record, which the page never had an answer for.
  // The engine's usage after the clean: only the volumes are left.
  writeFileSync(join(fake, 'df'), '{"Active":"1","Reclaimable":"300MB (75%)","Size":"400MB","TotalCount":"4","Type":"Local Volumes"}\n')
  release()
  const end = page.getByRole('dialog', { name: 'Done' })
  await end.getByText('2 items removed').waitFor({ timeout: T })
  const result = await until(recorded, T, 'the daemon recorded no result')
  if (result.removed !== 2) throw new Error(`recorded ${JSON.stringify(result)}`)
  await end.getByText(/^Freed [1-9]/).waitFor({ timeout: T })
  await end.getByText('This clean-up was started before the page was opened; this is what it recorded.').waitFor({ timeout: T })
  await page.emulateMedia({ colorScheme: 'dark' })
  t.found.push(...(await checkAxeAtTwoSizes(page, { shots, name: 'clean-reload-end-dark', ready: () => end.waitFor({ timeout: T }) })))
  await page.emulateMedia({ colorScheme: 'light' })
  await page.setViewportSize({ width: 1280, height: 800 })
  await end.getByRole('button', { name: 'Close' }).click()
  await end.waitFor({ state: 'detached', timeout: T })

  // Seen and closed, the end is not shown again.
  await loaded(() => page.reload())
  await until(async () => (await page.getByRole('checkbox', { name: /^Clean / }).count()) === 1, T, 'the panel still shows the pruned categories')
  if ((await page.getByRole('dialog').count()) !== 0) throw new Error('a closed end was shown again')

  // The tab leaves mid-clean and comes back once the clean has ended and
  // been recorded: the end it missed is shown.
  await startClean('Clean Unused volumes', 'volume|prune|')
  await page.goto('about:blank')
  release()
  await until(async () => (await recorded())?.removed === 1, T, 'the volumes clean was never recorded')
  await page.goto(`${daemon.url}/#dev/docker`)
  const missed = page.getByRole('dialog', { name: 'Done' })
  await missed.getByText('1 item removed').waitFor({ timeout: T })
  await missed.getByText('Freed 286 MB').waitFor({ timeout: T })

  // Another tab that never saw that clean is not shown its end.
  const other = await page.context().newPage()
  let asked = 0
  other.on('response', (r) => {
    if (r.url().includes('/api/clean/progress?kind=')) asked++
  })
  await other.goto(`${daemon.url}/#dev/docker`)
  await until(() => asked >= 5, T, `the other tab asked for ${asked} kinds of clean`)
  await other.getByRole('checkbox', { name: 'Clean Unused volumes' }).waitFor({ timeout: T })
  if ((await other.getByRole('dialog').count()) !== 0) throw new Error('a tab that never saw the clean was shown its end')
  await other.close()
  await missed.getByRole('button', { name: 'Close' }).click()
  await missed.waitFor({ state: 'detached', timeout: T })
})
