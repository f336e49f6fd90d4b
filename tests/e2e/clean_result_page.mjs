// The clean-up dialog ends with what the clean did, even when its answer
// never reaches the page: the clean's request is sent on to the daemon and
// its answer cut off, so only the daemon's record can tell. A clean that
// removed a folder ends as a success and celebrates; one that removed
// nothing (the project became a link since the scan) stays up and says
// why. Screenshots of that end, light and dark, at two sizes.
//
// Usage: clean_result_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { existsSync, mkdirSync, renameSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { checkAxeAtTwoSizes, Daemon, forgetSince, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('clean_result_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
mkdirSync(shots, { recursive: true })
const { root, home, cleanup } = scratch('halvora-clean-result-')
const daemon = new Daemon(browser.daemonBin, root, await freePort())
const T = 60000

// Two idle projects with a few MB of node_modules each.
const old = Date.now() / 1000 - 120 * 86400
const projectAt = (name) => {
  const project = join(home, 'Code', name)
  const modules = join(project, 'node_modules')
  mkdirSync(join(modules, 'left-pad'), { recursive: true })
  writeFileSync(join(project, 'package.json'), `{"name":"${name}","version":"1.0.0"}\n`)
  writeFileSync(join(modules, 'left-pad', 'index.js'), Buffer.alloc(3 * 1024 * 1024, 'x'))
  for (const p of [join(project, 'package.json'), join(modules, 'left-pad', 'index.js'), join(modules, 'left-pad'), modules, project]) utimesSync(p, old, old)
  return { project, modules }
}
const site = projectAt('site')
const blog = projectAt('blog')

await runPageTest('a clean whose answer is lost ends with what the daemon recorded', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page, problems } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })
  // Each clean reaches the daemon and runs to its end; its answer is cut off.
  let cut = 0
  await page.route('**/api/dev/clean', async (route) => {
    await route.fetch()
    cut++
    await route.abort('connectionreset')
  })
  const clean = async (name) => {
    const seen = problems.length
    await page.getByRole('checkbox', { name: `Select ${name} node_modules` }).click()
    await page.getByRole('button', { name: 'Clean Up…' }).click()
    const confirm = page.getByRole('alertdialog')
    await confirm.getByText(`${name} / node_modules`).waitFor({ timeout: 10000 })
    await confirm.getByRole('button', { name: 'Clean up' }).click()
    return seen
  }

  await page.goto(`${daemon.url}/#dev/build`)
  const rowOf = (name) => page.getByTestId('dev-row').filter({ hasText: `${name} / node_modules` })
  await rowOf('site').waitFor({ timeout: T })
  await rowOf('blog').waitFor({ timeout: T })

  // The folder goes: the end is the recorded success, then the celebration.
  let seen = await clean('site')
  await page.getByRole('dialog', { name: 'Done' }).filter({ hasText: '1 item removed' }).filter({ hasText: /Freed [1-9]/ }).waitFor({ timeout: T })
  await page.getByRole('dialog', { name: '1 folder cleaned up' }).waitFor({ timeout: T })
  if (cut !== 1) throw new Error(`${cut} answers were cut off`)
  if (existsSync(site.modules)) throw new Error('site/node_modules is still there')
  await page.keyboard.press('Escape')
  await page.getByRole('dialog', { name: '1 folder cleaned up' }).waitFor({ state: 'detached', timeout: T })
  forgetSince(problems, seen, /ERR_CONNECTION_RESET/)

  // The project became a link since the scan: nothing goes, and the end
  // says why and stays until it is closed.
  renameSync(blog.project, `${blog.project}-real`)
  symlinkSync(`${blog.project}-real`, blog.project)
  seen = await clean('blog')
  const end = page.getByRole('dialog', { name: 'Nothing removed' })
  await end.getByText('Why nothing was removed:').waitFor({ timeout: T })
  await end.getByTestId('clean-reasons').getByText(/now a link/).waitFor({ timeout: T })
  await end.getByText('Freed 0 B').waitFor({ timeout: T })
  if (!existsSync(join(`${blog.project}-real`, 'node_modules', 'left-pad', 'index.js'))) throw new Error('the skipped folder was removed')
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme })
    t.found.push(...(await checkAxeAtTwoSizes(page, { shots, name: `clean-result-nothing-${scheme}`, ready: () => end.waitFor({ timeout: T }) })))
  }
  await end.getByRole('button', { name: 'Close' }).click()
  await end.waitFor({ state: 'detached', timeout: T })
  await until(() => cut === 2, T, `${cut} answers were cut off`)
  forgetSince(problems, seen, /ERR_CONNECTION_RESET/)
})
