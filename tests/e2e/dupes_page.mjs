// The Duplicates page against the real daemon on a fake home: a pair of
// identical 2 MB files with one copy preselected and the last copy
// protected, the removal of the extra copy, and paging through 400 groups
// of sparse look-alike files.
//
// Usage: dupes_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { closeSync, existsSync, ftruncateSync, mkdirSync, openSync, writeFileSync, writeSync } from 'node:fs'
import { join } from 'node:path'

import { Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('dupes_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
mkdirSync(shots, { recursive: true })
const { root, home, cleanup } = scratch('halvora-dupes-')
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

// Fixture: Downloads/report.bin and Documents/report.bin are the same 2 MB;
// Pictures holds 399 pairs of 1 MiB + 4 KiB sparse files, each pair its own
// first block and a hole after it, so 400 groups in all.
const downloads = join(home, 'Downloads')
const documents = join(home, 'Documents')
const pictures = join(home, 'Pictures')
for (const d of [downloads, documents, pictures]) mkdirSync(d, { recursive: true })
const big = Buffer.alloc(2 * 1024 * 1024)
for (let i = 0; i < big.length; i++) big[i] = (i * 7919) & 0xff
writeFileSync(join(downloads, 'report.bin'), big)
writeFileSync(join(documents, 'report.bin'), big)
const SPARSE = 1024 * 1024 + 4096
for (let i = 0; i < 399; i++) {
  for (const side of ['a', 'b']) {
    const fd = openSync(join(pictures, `look-${String(i).padStart(3, '0')}-${side}.dat`), 'w')
    writeSync(fd, Buffer.from(`pair ${i}\n`.padEnd(64, '.')))
    ftruncateSync(fd, SPARSE)
    closeSync(fd)
  }
}

await runPageTest('the Duplicates page preselects, protects the last copy, pages and removes', { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page } = await t.open()
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.goto(`${daemon.url}/#dupes`)
  await page.getByText('400 files with copies among').waitFor({ timeout: 60000 })

  // The 2 MB pair wastes the most, so it is the first row.
  const groupBox = page.getByRole('checkbox', { name: 'Remove extra copies of report.bin' })
  await groupBox.waitFor({ timeout: 30000 })
  await page.getByRole('button', { name: 'Show copies' }).first().click()
  const inDownloads = page.getByRole('checkbox', { name: 'Remove ~/Downloads/report.bin' })
  const inDocuments = page.getByRole('checkbox', { name: 'Remove ~/Documents/report.bin' })
  await inDownloads.waitFor({ timeout: 10000 })
  // Exactly one copy is preselected; the other is inert and says why.
  const state = async () => [await inDownloads.getAttribute('aria-checked'), await inDocuments.getAttribute('aria-checked')]
  const first = await state()
  if (!(first.includes('true') && first.includes('false'))) throw new Error(`preselection: ${first}`)
  const [picked, kept] = first[0] === 'true' ? [inDownloads, inDocuments] : [inDocuments, inDownloads]
  if ((await kept.getAttribute('title')) !== 'One copy always stays') throw new Error('the kept copy is not titled "One copy always stays"')
  // Forced past Playwright's own refusal of a disabled box: the page must
  // not tick it either.
  await kept.click({ force: true })
  if ((await kept.getAttribute('aria-checked')) !== 'false') throw new Error('the last copy could be ticked')
  // Untick the chosen copy, then the other may be chosen.
  await picked.click()
  await until(async () => (await picked.getAttribute('aria-checked')) === 'false', 10000, 'the chosen copy did not untick')
  await kept.click()
  await until(async () => (await kept.getAttribute('aria-checked')) === 'true', 10000, 'the other copy could not be ticked')
  if ((await picked.getAttribute('title')) !== 'One copy always stays') throw new Error('the first copy did not become the protected one')
  await page.screenshot({ path: join(shots, 'dupes-desktop.png') })
  await t.axe(page, 'dupes')

  // Paging: 150, then 150 more, then the last 100.
  await page.getByRole('button', { name: 'Show 150 more' }).click()
  await page.getByRole('button', { name: 'Show 100 more' }).click()
  await until(async () => (await page.getByRole('button', { name: /^Show \d+ more$/ }).count()) === 0, 10000, 'a "more" button stayed after all 400 groups')

  // Remove only the pair's extra copy: clear, tick the group, confirm.
  await page.getByRole('button', { name: 'Clear', exact: true }).click()
  await groupBox.click()
  await page.getByText('1 file selected').waitFor({ timeout: 10000 })
  await page.getByRole('button', { name: 'Remove Copies…' }).click()
  const dialog = page.getByRole('alertdialog')
  await dialog.getByText('Remove 1 copy (2.0 MB)?').waitFor({ timeout: 10000 })
  await dialog.getByText('report.bin', { exact: true }).waitFor({ timeout: 10000 })
  await dialog.getByRole('button', { name: 'Remove' }).click()
  await page.getByRole('dialog', { name: 'Duplicates removed' }).waitFor({ timeout: 30000 })
  const left = [existsSync(join(downloads, 'report.bin')), existsSync(join(documents, 'report.bin'))]
  if (left.filter(Boolean).length !== 1) throw new Error(`after the removal, copies left: ${left}`)
  await page.keyboard.press('Escape')

  await page.setViewportSize({ width: 390, height: 844 })
  await page.screenshot({ path: join(shots, 'dupes-phone.png') })
})
