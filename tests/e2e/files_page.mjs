// The Files page against the real daemon and its sandbox cloud: the sample
// files (offered at the root only), a new folder and the breadcrumb,
// uploads through the chooser (the same files twice) and a synthetic drop,
// Free up, Download and Keep on this Mac, "Save a copy" of a name with a
// quote and non-ASCII letters, no share link offered by the sandbox, the delete
// dialog (its size; Escape sends nothing), a search whose slow first answer
// arrives after the second, an evict done with curl reaching the row
// without a reload, a folder of 450 files listed page by page as it
// scrolls, and an upload whose one unacceptable file is named on the page.
//
// Usage: files_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

import { atPhoneSize, curl, Daemon, forgetProvoked, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('files_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest
const T = 30000

const { root, cleanup } = scratch('halvora-files-')
const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port)

// A name Chromium must not lose: a quote (which needs RFC 6266's encoded
// form) and letters outside ASCII.
const ODD = 'Résumé "final" ü.txt'
const ODD_BYTES = Buffer.from('the résumé\n'.repeat(300))

// The name in an attachment header, preferring its UTF-8 form.
function dispositionName(header) {
  const star = /filename\*=UTF-8''([^;]+)/i.exec(header ?? '')
  if (star) return decodeURIComponent(star[1])
  return /filename="([^"]*)"/.exec(header ?? '')?.[1]
}

await runPageTest(`files page; screenshots in ${shots}`, { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const api = async (method, path, body) =>
    JSON.parse(await curl(['-X', method, ...(body ? ['-H', 'Content-Type: application/json', '-d', JSON.stringify(body)] : []), `${daemon.url}${path}`]))
  // Files stay local on a nearly full build disk.
  await api('PUT', '/api/settings', { min_free_disk_percent: 1, auto_offload_mac_folders: false })
  const inodeOf = async (path) => {
    const folder = path.slice(0, path.lastIndexOf('/')) || '/'
    const found = (await api('GET', `/api/files?path=${encodeURIComponent(folder)}`)).nodes?.find((n) => n.path === path)
    if (!found) throw new Error(`${path} is not in the drive`)
    return found.inode
  }

  const { page, problems } = await t.open()
  await page.emulateMedia({ reducedMotion: 'reduce' })
  const sent = []
  page.on('request', (r) => {
    const u = new URL(r.url())
    if (u.pathname.startsWith('/api/files')) sent.push({ method: r.method(), path: u.pathname, q: u.searchParams.get('q'), cursor: u.searchParams.get('cursor') })
  })
  await page.goto(`${daemon.url}/#drive`)
  const table = page.getByRole('table', { name: 'Files' })
  const names = () => table.getByRole('row').locator('[role="cell"]:first-child span.truncate, [role="cell"]:first-child button').allInnerTexts()
  const row = (name) => table.getByRole('row').filter({ has: page.getByText(name, { exact: true }) })
  const crumbs = page.getByRole('navigation', { name: 'Breadcrumb' })

  // The empty root offers the samples; they come in sorted folders first.
  await page.getByRole('button', { name: 'Add sample files' }).click()
  await page.getByRole('status').filter({ hasText: 'Added sample files' }).waitFor({ timeout: T })
  await row('Welcome_to_Halvora.txt').waitFor({ timeout: T })
  const seeded = await names()
  if (seeded.join('|') !== 'Backups|Design Assets|Media Archive|Welcome_to_Halvora.txt') throw new Error(`the root lists ${seeded.join(', ')}`)

  // A new folder, entered by its name: the breadcrumb follows, and an
  // empty folder other than the root has no samples to offer.
  await page.getByRole('button', { name: 'New folder' }).click()
  await page.getByRole('textbox', { name: 'New folder name' }).fill('Trips')
  await page.getByRole('button', { name: 'Create' }).click()
  await row('Trips').getByRole('button', { name: 'Trips' }).click()
  await crumbs.locator('[aria-current="page"]').filter({ hasText: 'Trips' }).waitFor({ timeout: T })
  await page.getByRole('heading', { name: 'This folder is empty' }).waitFor({ timeout: T })
  if (await page.getByRole('button', { name: 'Add sample files' }).count()) throw new Error('a subfolder offers the sample files')

  // The chooser twice with the same files: each choice uploads.
  const chooser = page.getByTestId('drive-file-chooser')
  const chosen = [
    { name: ODD, mimeType: 'text/plain', buffer: ODD_BYTES },
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('notes\n') },
  ]
  for (let i = 0; i < 2; i++) {
    const uploaded = page.waitForResponse((r) => r.url().endsWith('/api/files/upload'), { timeout: T })
    await chooser.setInputFiles(chosen)
    if (!(await uploaded).ok()) throw new Error(`upload ${i + 1} through the chooser failed`)
  }
  if (sent.filter((r) => r.path === '/api/files/upload').length !== 2) throw new Error('choosing the same files again did not upload again')
  await row(ODD).waitFor({ timeout: T })
  await row('notes.txt').waitFor({ timeout: T })

  // A drag over a child element keeps the drop hint; the drop uploads.
  const target = page.getByTestId('drive-drop-target')
  const hint = page.getByText('Drop to add to Trips')
  await target.evaluate((el) => {
    window.__drop = new DataTransfer()
    window.__drop.items.add(new File(['dropped\n'], 'dropped.txt', { type: 'text/plain' }))
    const fire = (on, type) => on.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: window.__drop }))
    const child = el.querySelector('nav')
    fire(el, 'dragenter')
    fire(child, 'dragenter')
    fire(el, 'dragleave')
  })
  await hint.waitFor({ timeout: T })
  await target.evaluate((el) => el.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: window.__drop })))
  await row('dropped.txt').waitFor({ timeout: T })
  await hint.waitFor({ state: 'detached', timeout: T })

  // Synced after Sync Now; Free up makes it cloud-only, Download brings it
  // back, and a file kept on this Mac offers no Free up.
  await page.getByRole('button', { name: 'Sync Now' }).click()
  for (const n of [ODD, 'notes.txt', 'dropped.txt']) await row(n).getByText('Synced').waitFor({ timeout: 60000 })
  const notes = row('notes.txt')
  await notes.getByRole('button', { name: 'Free up' }).click()
  await notes.getByText('Cloud only').waitFor({ timeout: T })
  await notes.getByRole('button', { name: 'Download' }).click()
  await notes.getByText('Synced').waitFor({ timeout: T })
  await notes.getByRole('button', { name: 'Keep on this computer' }).click()
  await notes.getByRole('img', { name: 'Pinned to this computer' }).waitFor({ timeout: T })
  if (await notes.getByRole('button', { name: 'Free up' }).count()) throw new Error('a pinned file offers Free up')

  // "Save a copy": the same bytes, under the same name. The header carries
  // the exact name; Chromium saves it with its one change for files on
  // disk (a quote becomes "_") and keeps the non-ASCII letters.
  const odd = row(ODD)
  const link = odd.getByRole('link', { name: 'Save a copy' })
  const href = await link.getAttribute('href')
  const res = await page.request.get(`${daemon.url}${href}`)
  if (dispositionName(res.headers()['content-disposition']) !== ODD) throw new Error(`the download is named by ${res.headers()['content-disposition']}`)
  if (!(await res.body()).equals(ODD_BYTES)) throw new Error('the download holds other bytes')
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: T }), link.click()])
  if (download.suggestedFilename() !== ODD.replaceAll('"', '_')) throw new Error(`Chromium saves it as ${download.suggestedFilename()}`)
  const saved = join(root, 'saved.txt')
  await download.saveAs(saved)
  if (!readFileSync(saved).equals(ODD_BYTES)) throw new Error('the saved copy holds other bytes')

  // The sandbox cannot make a share link, so none is offered.
  await odd.hover()
  if (await odd.getByRole('button', { name: 'Copy Google Drive link' }).count()) throw new Error('the sandbox offers a share link')

  await t.audit(page, shots, 'files', () => row(ODD).waitFor({ timeout: T }))
  // On a phone the actions wrap under the name, which keeps the row's width.
  await atPhoneSize(page, async () => {
    const width = await row(ODD).getByRole('cell').first().evaluate((c) => c.getBoundingClientRect().width)
    if (width < 250) throw new Error(`a file's name gets ${Math.round(width)} px of a phone's row`)
  })

  // The delete dialog names the file and its size; Escape sends nothing,
  // Delete removes it.
  await row('dropped.txt').getByRole('button', { name: 'Delete' }).click()
  let dialog = page.getByRole('alertdialog', { name: 'Delete “dropped.txt”?' })
  await dialog.getByText('8 B', { exact: true }).waitFor({ timeout: T })
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached', timeout: T })
  if (sent.some((r) => r.method === 'DELETE')) throw new Error('Escape sent a DELETE')
  await row(ODD).getByRole('button', { name: 'Delete' }).click()
  dialog = page.getByRole('alertdialog', { name: `Delete “${ODD}”?` })
  await dialog.getByText('3.8 KB', { exact: true }).waitFor({ timeout: T })
  await dialog.getByRole('button', { name: 'Delete' }).click()
  await page.getByRole('status').filter({ hasText: `Deleted “${ODD}”` }).waitFor({ timeout: T })
  await row(ODD).waitFor({ state: 'detached', timeout: T })

  // Search typed quickly asks once, for the whole word: with the page's
  // clock stopped the keys arrive together, whatever the machine's load.
  await crumbs.getByRole('button', { name: 'Halvora' }).click()
  await row('Welcome_to_Halvora.txt').waitFor({ timeout: T })
  const search = page.getByRole('searchbox', { name: 'Search files' })
  await page.clock.install()
  await page.reload()
  await row('Welcome_to_Halvora.txt').waitFor({ timeout: T })
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000)
  const searchesBefore = sent.filter((r) => r.q !== null).length
  await search.pressSequentially('Keyn')
  const asked = page.waitForRequest((r) => new URL(r.url()).searchParams.get('q') === 'Keyn', { timeout: T })
  await page.clock.runFor(1000)
  await asked
  await row('Keynote_4K_Master.mov').waitFor({ timeout: T })
  const searches = sent.filter((r) => r.q !== null).map((r) => r.q).slice(searchesBefore)
  if (searches.join() !== 'Keyn') throw new Error(`typing "Keyn" asked for ${JSON.stringify(searches)}`)
  await page.clock.resume()
  await page.getByRole('button', { name: 'Clear search' }).click()
  await row('Welcome_to_Halvora.txt').waitFor({ timeout: T })

  // A slow answer to the first query arrives after the second's and must
  // not replace it.
  const isFirst = (u) => u.pathname === '/api/files' && u.searchParams.get('q') === 'Keynote'
  const holding = []
  let heldOne
  const held = new Promise((resolve) => (heldOne = resolve))
  await page.route(isFirst, async (route) => {
    await new Promise((release) => {
      holding.push(release)
      heldOne()
    })
    await route.continue().catch(() => {})
  })
  await search.fill('Keynote')
  await held
  await search.fill('Podcast')
  await row('Podcast_Episode_14.wav').waitFor({ timeout: T })
  const firstAnswered = page.waitForEvent('requestfinished', { predicate: (r) => new URL(r.url()).searchParams.get('q') === 'Keynote', timeout: T })
  for (const release of holding) release()
  await firstAnswered
  // Nothing to wait for when the page is right; a second is ample for a
  // wrong page to show the old answer.
  const end = Date.now() + 1000
  while (Date.now() < end) {
    const shown = await names()
    if (shown.join('|') !== 'Podcast_Episode_14.wav') throw new Error(`after the slow first answer the search shows ${shown.join(', ')}`)
    await page.waitForTimeout(100)
  }
  await page.unroute(isFirst)
  await page.getByRole('button', { name: 'Clear search' }).click()
  await row('Welcome_to_Halvora.txt').waitFor({ timeout: T })

  // Freed with curl, as a script would: the row follows without a reload.
  await page.evaluate(() => (window.__sameDocument = true))
  const welcome = row('Welcome_to_Halvora.txt')
  await welcome.getByText('Synced').waitFor({ timeout: T })
  await api('POST', `/api/files/${await inodeOf('/Welcome_to_Halvora.txt')}/evict`)
  await welcome.getByText('Cloud only').waitFor({ timeout: T })
  if (!(await page.evaluate(() => window.__sameDocument === true))) throw new Error('the page was reloaded')

  // A folder of 450 files comes a page at a time: the first page shows,
  // and scrolling to the end of the list asks for the rest.
  await api('POST', '/api/files/mkdir', { parent_path: '/', name: 'Many' })
  const form = new FormData()
  form.append('parent_path', '/Many')
  for (let i = 0; i < 450; i++) form.append('files', new Blob([`file ${i}\n`]), `many-${String(i).padStart(3, '0')}.txt`)
  const bulk = await fetch(`${daemon.url}/api/files/upload`, { method: 'POST', body: form })
  if (bulk.status !== 201) throw new Error(`uploading 450 files answered ${bulk.status}`)
  await page.reload()
  await row('Many').getByRole('button', { name: 'Many' }).click()
  await row('many-000.txt').waitFor({ timeout: T })
  const shownRows = () => table.getByRole('row').filter({ hasText: /^many-/ }).count()
  if ((await shownRows()) !== 200) throw new Error(`the first page shows ${await shownRows()} files`)
  const pagesAsked = () => sent.filter((r) => r.path === '/api/files' && r.cursor).length
  // Scrolled to the end again until every page is in: on a busy machine a
  // page takes its time, so the limit is only there to end a hang.
  let shown = 0
  await until(
    async () => {
      shown = await shownRows()
      if (shown >= 450) return true
      await page.getByTestId('drive-more').scrollIntoViewIfNeeded({ timeout: T }).catch(() => {})
      return false
    },
    120000,
    () => `after scrolling the folder shows ${shown} of 450 files`,
  )
  if ((await shownRows()) !== 450) throw new Error(`after scrolling the folder shows ${await shownRows()} of 450 files`)
  await row('many-449.txt').waitFor({ timeout: T })
  if (pagesAsked() < 2) throw new Error(`scrolling asked for ${pagesAsked()} more pages`)
  if (await page.getByTestId('drive-more').count()) throw new Error('the last page still offers more')

  // The event stream asks for the folder again whenever a file changes
  // state (an upload pass of 450 files asks often): each such refresh keeps
  // every row scrolled in, and lists them again in their new state. A
  // refresh that went back to the first page left a user on a busy machine
  // scrolling a list that shrank under them, never reaching its end.
  await row('many-449.txt').getByText('Synced').waitFor({ timeout: 120000 })
  await page.evaluate(() => {
    const list = document.querySelector('[role="table"][aria-label="Files"]')
    const count = () => [...list.querySelectorAll('[role="row"]')].filter((r) => /many-\d{3}\.txt/.test(r.textContent ?? '')).length
    window.__fewestRows = count()
    new MutationObserver(() => (window.__fewestRows = Math.min(window.__fewestRows, count()))).observe(list, { childList: true, subtree: true })
  })
  await api('POST', `/api/files/${await inodeOf('/Many/many-449.txt')}/evict`)
  await row('many-449.txt').getByText('Cloud only').waitFor({ timeout: T })
  const fewest = await page.evaluate(() => window.__fewestRows)
  if (fewest !== 450) throw new Error(`a refresh cut the scrolled list to ${fewest} of 450 files`)

  // An upload with a file the drive cannot take: the others arrive, and
  // the page names the one that did not and why.
  await crumbs.getByRole('button', { name: 'Halvora' }).click()
  await row('Trips').getByRole('button', { name: 'Trips' }).click()
  await row('notes.txt').waitFor({ timeout: T })
  const longName = `${'n'.repeat(300)}.txt`
  const refused = page.waitForResponse((r) => r.url().endsWith('/api/files/upload'), { timeout: T })
  await target.evaluate((el, name) => {
    const drop = new DataTransfer()
    drop.items.add(new File(['kept\n'], 'arrived.txt', { type: 'text/plain' }))
    drop.items.add(new File(['lost\n'], name, { type: 'text/plain' }))
    el.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: drop }))
  }, longName)
  if ((await refused).status() !== 400) throw new Error(`a refused part was answered ${(await refused).status()}`)
  const failedList = page.getByTestId('drive-upload-failed')
  await failedList.getByText('1 file was not uploaded').waitFor({ timeout: T })
  await failedList.getByText('name longer than 255 bytes').waitFor({ timeout: T })
  if (!(await failedList.innerText()).includes(longName)) throw new Error('the list does not name the file that did not arrive')
  await row('arrived.txt').waitFor({ timeout: T })
  await forgetProvoked(problems, 400)
  await t.audit(page, shots, 'files-upload-failed', () => failedList.waitFor({ timeout: T }))
  await failedList.getByRole('button', { name: 'Dismiss' }).click()
  await failedList.waitFor({ state: 'detached', timeout: T })
})
