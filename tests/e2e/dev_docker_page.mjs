// The Developer page's Docker panel against the real daemon, its docker
// client a recorded one (HV_TOOL_PATH): an engine that does not answer
// shows as not running; once it answers, the categories show with their
// sizes, the preselected ones are cleaned with exactly their prune
// commands, and the panel shows the engine's state after the clean.
//
// Usage: dev_docker_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('dev_docker_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
mkdirSync(shots, { recursive: true })
const { root, cleanup } = scratch('halvora-docker-')
const port = await freePort()

// The client answers from files: `state` says whether the engine is up
// (and whether its prunes already ran), `calls` gets one line per run with
// each argument followed by "|".
const fake = join(root, 'fake-docker')
mkdirSync(fake)
const state = join(fake, 'state')
const calls = join(fake, 'calls')
writeFileSync(join(fake, 'df-full'), [
  '{"Active":"2","Reclaimable":"1.5GB (60%)","Size":"2.5GB","TotalCount":"5","Type":"Images"}',
  '{"Active":"1","Reclaimable":"20MB (50%)","Size":"40MB","TotalCount":"3","Type":"Containers"}',
  '{"Active":"1","Reclaimable":"300MB (75%)","Size":"400MB","TotalCount":"4","Type":"Local Volumes"}',
  '{"Active":"0","Reclaimable":"512MB","Size":"512MB","TotalCount":"40","Type":"Build Cache"}',
  '',
].join('\n'))
writeFileSync(join(fake, 'df-pruned'), [
  '{"Active":"2","Reclaimable":"0B (0%)","Size":"1GB","TotalCount":"2","Type":"Images"}',
  '{"Active":"1","Reclaimable":"0B (0%)","Size":"20MB","TotalCount":"1","Type":"Containers"}',
  '{"Active":"1","Reclaimable":"300MB (75%)","Size":"400MB","TotalCount":"4","Type":"Local Volumes"}',
  '{"Active":"0","Reclaimable":"0B","Size":"0B","TotalCount":"0","Type":"Build Cache"}',
  '',
].join('\n'))
writeFileSync(state, 'down\n')
const script = `#!/bin/sh
line=''
for a in "$@"; do line="$line$a|"; done
printf '%s\n' "$line" >> '${calls}'
up=$(cat '${state}')
if [ "$up" = down ]; then
  echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?' >&2
  exit 1
fi
case "$1 $2" in
  'system df') if [ "$up" = pruned ]; then cat '${join(fake, 'df-pruned')}'; else cat '${join(fake, 'df-full')}'; fi ;;
  'image prune') echo pruned > '${state}'; printf 'Deleted Images:\\nuntagged: web:old\\n\\nTotal reclaimed space: 1.5GB\\n' ;;
  'container prune') printf 'Deleted Containers:\\n4f1c\\n\\nTotal reclaimed space: 20MB\\n' ;;
  'builder prune') printf 'Total:\\t512MB\\n' ;;
  *) echo "unexpected: $*" >&2; exit 1 ;;
esac
`
writeFileSync(join(fake, 'docker'), script)
chmodSync(join(fake, 'docker'), 0o755)
const runs = () => (existsSync(calls) ? readFileSync(calls, 'utf8').split('\n').filter(Boolean) : [])

const daemon = new Daemon(browser.daemonBin, root, port, { env: { HV_TOOL_PATH: `docker=${join(fake, 'docker')}` } })

await runPageTest('the Docker panel shows a stopped engine, the recorded categories and runs exactly the chosen prunes', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })

  // An engine that does not answer.
  await page.goto(`${daemon.url}/#dev/docker`)
  await page.getByText('Docker isn’t running', { exact: true }).waitFor({ timeout: 60000 })
  if (!runs().some((r) => r === 'system|df|--format|{{json .}}|')) throw new Error(`the client was not asked for its disk usage: ${runs()}`)

  // The engine answers: every category with docker's reclaimable size.
  writeFileSync(state, 'up\n')
  await page.getByRole('button', { name: 'Rescan' }).click()
  const rows = {
    'Unused images': '1.4 GB',
    'Build cache': '488 MB',
    'Stopped containers': '19.1 MB',
    'Unused volumes': '286 MB',
  }
  for (const [title, size] of Object.entries(rows)) {
    const row = page.locator('li').filter({ has: page.getByRole('checkbox', { name: `Clean ${title}` }) })
    await row.getByText(size, { exact: true }).waitFor({ timeout: 60000 })
  }
  // Volumes may hold data, so they wait to be picked.
  const box = (title) => page.getByRole('checkbox', { name: `Clean ${title}` }).getAttribute('aria-checked')
  await until(async () => (await box('Unused images')) === 'true', 10000, 'images are not preselected')
  for (const [title, want] of [['Build cache', 'true'], ['Stopped containers', 'true'], ['Unused volumes', 'false']]) {
    if ((await box(title)) !== want) throw new Error(`${title}: aria-checked ${await box(title)}, expected ${want}`)
  }
  await t.audit(page, shots, 'dev-docker')

  const before = runs().length
  await page.getByRole('button', { name: 'Clean Up…' }).click()
  const confirm = page.getByRole('alertdialog')
  await confirm.getByText('Remove 3 items (1.9 GB)?').waitFor({ timeout: 10000 })
  await confirm.getByRole('button', { name: 'Clean Up' }).click()
  await page.getByRole('dialog', { name: 'Docker cleaned up' }).waitFor({ timeout: 60000 })
  const prunes = runs()
    .slice(before)
    .filter((r) => !r.startsWith('system|df|'))
    .sort()
  const want = ['builder|prune|-a|-f|', 'container|prune|-f|', 'image|prune|-a|-f|']
  if (JSON.stringify(prunes) !== JSON.stringify(want)) throw new Error(`prunes run: ${JSON.stringify(prunes)}`)
  await page.keyboard.press('Escape')

  // The fresh report after the clean: only the volumes are left.
  await until(async () => (await page.getByRole('checkbox', { name: /^Clean / }).count()) === 1, 60000, 'the panel still shows the pruned categories')
  await page.getByRole('checkbox', { name: 'Clean Unused volumes' }).waitFor({ timeout: 10000 })
  await t.audit(page, shots, 'dev-docker-after-clean')
})
