// The desktop app's tray item and notifications under Xvfb, on a private
// session bus whose notification service and tray watcher are
// fake_desktop.py, against the real daemon on a scratch home. The daemon's
// disk history is seeded so that its forecast says the disk is filling up,
// and the low-space notice counts as given today, so the filling-up
// notification is due.
//
// - The due notification is posted exactly once, with its title, body,
//   click action and sound hint.
// - Clicking it while the dashboard page is still held back by the proxy
//   in front of the daemon moves the page, once it loads, to the
//   notification's tab.
// - The tray item registers with the watcher and exports its menu: the
//   figures, the recommendation with its icon, the two switches and Quit.
// - Its actions work (Open at Login writes the autostart entry, the
//   notification switch is stored) and read the daemon again without a
//   second notification; a failed read blanks only the label, and so
//   does a read the daemon never answers.
// - The recommendations' icons are drawn in one size, whatever their ids.
// - Quit ends the app.
// - A cold start of a moved copy of the app (its daemon beside it, none
//   running): the app runs the daemon as its own child, the item shows
//   the daemon's figures as soon as it answers rather than a minute later,
//   the menu says that quitting stops tiering, and quitting does stop it.
//
// usage: node app_tray.mjs <halvora-app> <halvora> <fake_desktop.py>
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer, request } from 'node:http'
import { dirname, join } from 'node:path'
import { Daemon, freePort, scratch, until } from './harness.mjs'
import { appEnv, endCopiedDaemon, FakeDesktop, movedAppCopy, requireTools, startXvfb } from './xvfb.mjs'

const [appBin, daemonBin, fakeDesktop] = process.argv.slice(2)
if (!appBin || !daemonBin || !fakeDesktop) {
  console.error('usage: app_tray.mjs <halvora-app> <halvora> <fake_desktop.py>')
  process.exit(2)
}
requireTools(['/usr/bin/Xvfb', '/usr/bin/dbus-run-session', '/usr/bin/python3', '/usr/bin/sqlite3'])

const WAIT = 120000
const WARNING_ICON = 'halvora-externaldrive-badge-exclamationmark'

const s = scratch('hv-app-tray-')
const appLog = join(s.root, 'app.log')
const appLogText = () => (existsSync(appLog) ? readFileSync(appLog, 'utf8') : '')
// A tool cache for the developer scan to find, so the daemon has at least
// one recommendation (its tab is what a low-space notification opens). The
// scan counts allocated blocks and skips caches under 50 MB; fallocate
// takes the blocks without writing them.
mkdirSync(join(s.home, '.npm/_cacache'), { recursive: true })
const cacheFile = join(s.home, '.npm/_cacache/index-v5')
try {
  execFileSync('/usr/bin/fallocate', ['-l', '52M', cacheFile])
} catch {
  writeFileSync(cacheFile, Buffer.alloc(52 << 20, 7))
}

// The build disk may itself be low on space, and that notification would
// win: it is marked as already given today, so the filling-up one is due
// whatever the disk.
mkdirSync(join(s.home, '.config/halvora'), { recursive: true })
writeFileSync(join(s.home, '.config/halvora/defaults.json'), JSON.stringify({ lastLowDisk: Date.now() / 1000 }), {
  mode: 0o600,
})

const daemon = new Daemon(daemonBin, s.root, await freePort())

async function daemonJSON(path) {
  const r = await fetch(daemon.url + path)
  if (!r.ok) throw new Error(`${path}: ${r.status}`)
  return r.json()
}

function localDay(daysAgo) {
  const d = new Date()
  d.setDate(d.getDate() - daysAgo)
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

// Three earlier days losing 100 TB a day: whatever today's free space, the
// forecast is "full within a day".
function seedFillingDisk() {
  const rows = [3, 2, 1]
    .map((ago, i) => `('${localDay(ago)}', ${(4 - i) * 1e14}, ${1e15}, 0, 0)`)
    .join(', ')
  execFileSync('/usr/bin/sqlite3', [
    '-cmd',
    '.timeout 10000',
    join(s.root, 'cache/metadata.db'),
    `INSERT OR REPLACE INTO disk_snapshots (day, free_bytes, total_bytes, freed_total, updated_at) VALUES ${rows};`,
  ])
}

// The app's way to the daemon: everything passes through, but the
// dashboard's page waits until released, and carries a probe that reports
// the page's location hash back here. Reads of the recommendations are
// counted, and can be made to fail.
const proxy = {
  held: [],
  released: false,
  hashes: [],
  recsServed: 0,
  breakRecs: false,
  stallRecs: false,
  recsBody: null,
}
const PROBE =
  '<script>(()=>{let last=null;setInterval(()=>{if(location.hash!==last){last=location.hash;' +
  "fetch('/__hash?h='+encodeURIComponent(last))}},200)})()</script>"

function forward(req, res, rewrite) {
  const up = request(
    {
      host: '127.0.0.1',
      port: daemon.port,
      path: req.url,
      method: req.method,
      // The daemon answers only requests addressed to its own port; plain
      // bodies, so the page can be read and changed.
      headers: { ...req.headers, host: `127.0.0.1:${daemon.port}`, 'accept-encoding': 'identity' },
    },
    (r) => {
      if (!rewrite) {
        res.writeHead(r.statusCode, r.headers)
        r.pipe(res)
        return
      }
      const chunks = []
      r.on('data', (c) => chunks.push(c))
      r.on('end', () => {
        const body = rewrite(Buffer.concat(chunks).toString('utf8'))
        const headers = { ...r.headers, 'content-length': Buffer.byteLength(body) }
        delete headers['transfer-encoding']
        res.writeHead(r.statusCode, headers)
        res.end(body)
      })
    },
  )
  up.on('error', () => {
    res.writeHead(502)
    res.end()
  })
  // A held request's body has long been read.
  if (req.readableEnded) up.end()
  else req.pipe(up)
}

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://x')
  if (url.pathname === '/__hash') {
    proxy.hashes.push(url.searchParams.get('h'))
    res.writeHead(204)
    res.end()
    return
  }
  if (url.pathname === '/api/recommendations') {
    res.on('finish', () => proxy.recsServed++)
    if (proxy.stallRecs) return // answered never; closed with the server
    if (proxy.recsBody) {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify(proxy.recsBody))
      return
    }
    if (proxy.breakRecs) {
      res.writeHead(500, { 'Content-Type': 'application/json' })
      res.end('{"error":"broken on purpose"}')
      return
    }
    forward(req, res)
    return
  }
  if (req.method === 'GET' && (url.pathname === '/' || url.pathname === '/index.html')) {
    const serve = () => forward(req, res, (html) => html.replace('</head>', `${PROBE}</head>`))
    if (proxy.released) serve()
    else proxy.held.push(serve)
    return
  }
  forward(req, res)
})

// The fake desktop with the app inside it, and the conversation with it.
let desktop = null
let xvfb = null
const fake = new FakeDesktop(fakeDesktop, appLog, join(s.root, 'desktop.err'))
const events = fake.events
function startDesktop(port, program = appBin) {
  return fake.start(appEnv(xvfb.display, s.home, port), program)
}

const ask = (cmd) => fake.ask(cmd)

const notes = () => events.filter((e) => e.event === 'notify')
const labels = (node, out = []) => {
  if (node.props.label !== undefined) out.push(node)
  for (const c of node.children) labels(c, out)
  return out
}
const entry = (menu, text) => labels(menu).find((n) => n.props.label === text)

async function stopDesktop() {
  if (!desktop || desktop.exitCode !== null || desktop.signalCode !== null) return
  try {
    process.kill(-desktop.pid, 'SIGTERM')
  } catch {}
  await until(() => desktop.exitCode !== null || desktop.signalCode !== null, 30000, 'the desktop to end').catch(() => {
    try {
      process.kill(-desktop.pid, 'SIGKILL')
    } catch {}
  })
}

function alive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

let coldPort = 0
let coldLock = null
let failed = false
try {
  await daemon.start(60000)
  seedFillingDisk()
  // Let the scans the recommendations start finish first: a snapshot taken
  // mid-scan never notifies.
  let recs = null
  await until(
    async () => {
      recs = await daemonJSON('/api/recommendations')
      return !recs.scanning && recs.items.some((i) => i.id === 'dev-caches')
    },
    WAIT,
    () => `the daemon's recommendations never settled: ${JSON.stringify(recs)}`,
  )
  if (!(recs.forecast?.status === 'filling' && recs.forecast.days_left <= 14))
    throw new Error(`the seeded history gave no warning: ${JSON.stringify(recs.forecast)}`)

  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  xvfb = await startXvfb()
  desktop = startDesktop(server.address().port)
  await until(() => events.some((e) => e.event === 'ready'), WAIT, 'the fake desktop to start')

  // One notification, while the page is still held back.
  await until(() => notes().length >= 1, WAIT, () => `no notification:\n${appLogText()}`)
  const note = notes()[0]
  const want = { tab: 'space' }
  if (!note.summary.endsWith(' is filling up')) throw new Error(`title ${JSON.stringify(note.summary)}`)
  if (note.body !== 'At this rate, full within a day, losing about 90.9 TB a day. See what’s using the space.')
    throw new Error(`body ${JSON.stringify(note.body)}`)
  if (note.app_name !== 'Halvora') throw new Error(`app name ${note.app_name}`)
  if (note.actions[0] !== 'default') throw new Error(`actions ${JSON.stringify(note.actions)}`)
  if (note.hints['sound-name'] !== 'message-new-instant') throw new Error(`hints ${JSON.stringify(note.hints)}`)
  console.log(`ok: one notification: ${note.summary} — ${note.body}`)
  await until(() => proxy.held.length > 0, WAIT, 'the window to ask for the dashboard page')

  // The click reaches the app (which then closes the notification) before
  // the page exists; the page then opens at the notification's tab.
  await ask({ cmd: 'invoke', id: note.id, action: 'default' })
  await until(() => events.some((e) => e.event === 'close' && e.id === note.id), WAIT, 'the app to take the click')
  proxy.released = true
  for (const serve of proxy.held.splice(0)) serve()
  await until(
    () => proxy.hashes.includes(`#${want.tab}`),
    WAIT,
    () => `the dashboard was not moved to #${want.tab} (hashes seen: ${JSON.stringify(proxy.hashes)})`,
  )
  console.log(`ok: the click opened the dashboard at #${want.tab}`)

  // The item as the watcher sees it.
  await until(() => events.some((e) => e.event === 'item'), WAIT, 'the tray item to register')
  let item = null
  await until(
    async () => {
      item = await ask({ cmd: 'item' })
      return item.props.XAyatanaLabel !== ''
    },
    WAIT,
    () => `the item's label stayed blank: ${JSON.stringify(item?.props)}`,
  )
  const p = item.props
  if (p.Status !== 'Active') throw new Error(`status ${p.Status}`)
  if (p.IconName !== WARNING_ICON) throw new Error(`icon ${p.IconName}; want the warning icon`)
  if (!existsSync(join(p.IconThemePath, `${WARNING_ICON}.svg`))) throw new Error(`no icon in ${p.IconThemePath}`)
  if (!/^\d+(\.\d)? [KMGT]?B$/.test(p.XAyatanaLabel)) throw new Error(`label ${JSON.stringify(p.XAyatanaLabel)}`)
  if (!/ free on this computer/.test(p.Title)) throw new Error(`title ${JSON.stringify(p.Title)}`)
  const texts = labels(item.menu).map((n) => n.props.label)
  for (const t of ['Open Halvora', 'Show Halvora Folder', 'Quit Halvora', 'Cloud tiering keeps running after you quit.'])
    if (!texts.includes(t)) throw new Error(`no "${t}" in the menu: ${JSON.stringify(texts)}`)
  if (!texts.some((t) => /^Recommendations · /.test(t))) throw new Error(`no section title: ${JSON.stringify(texts)}`)
  if (!texts.some((t) => / available of /.test(t))) throw new Error(`no disk figures: ${JSON.stringify(texts)}`)
  const cache = labels(item.menu).find((n) => /^Clear developer caches {2}\S/.test(n.props.label))
  if (!cache || cache.props['icon-name'] !== 'package-x-generic-symbolic' || cache.props.enabled === false)
    throw new Error(`the cache recommendation: ${JSON.stringify(cache)}`)
  const notify = entry(item.menu, 'Notify Me About Recommendations')
  const login = entry(item.menu, 'Open at Login')
  if (notify?.props['toggle-type'] !== 'checkmark' || notify.props['toggle-state'] !== 1)
    throw new Error(`notify switch ${JSON.stringify(notify)}`)
  if (login?.props['toggle-type'] !== 'checkmark' || login.props['toggle-state'] !== 0)
    throw new Error(`login switch ${JSON.stringify(login)}`)
  console.log(`ok: the tray item shows ${p.XAyatanaLabel} and ${texts.length} menu lines`)

  // Open at Login: the entry is written and the menu redrawn with its check.
  // The action reads the daemon again; that read must not notify again.
  const autostart = join(s.home, '.config/autostart/halvora-app.desktop')
  let served = proxy.recsServed
  await ask({ cmd: 'click', label: 'Open at Login' })
  await until(() => existsSync(autostart), WAIT, 'the autostart entry')
  if (!/^Exec=.*halvora-app/m.test(readFileSync(autostart, 'utf8'))) throw new Error('the autostart entry runs nothing')
  await until(
    async () => entry((await ask({ cmd: 'item' })).menu, 'Open at Login')?.props['toggle-state'] === 1,
    WAIT,
    'the Open at Login check',
  )
  await until(() => proxy.recsServed > served, WAIT, 'a read of the daemon after the action')
  // Nothing to wait for when nothing comes: a second notification would
  // follow its read within moments.
  await new Promise((r) => setTimeout(r, 2000))
  if (notes().length !== 1) throw new Error(`${notes().length} notifications; want 1`)
  const defaults = join(s.home, '.config/halvora/defaults.json')
  await ask({ cmd: 'click', label: 'Notify Me About Recommendations' })
  await until(
    () => existsSync(defaults) && JSON.parse(readFileSync(defaults, 'utf8')).notifyRecommendations === false,
    WAIT,
    'the notification switch to be stored',
  )
  console.log('ok: Open at Login and the notification switch, no second notification')

  // Every recommendation's icon, as a tray host draws it for the menu, is
  // the same size: five ids at a time, as the menu shows them.
  const rec = (id) => ({ id, title: `Item ${id}`, body: 'b', bytes: 1e9, tab: 'space' })
  const idSets = [
    ['dev-caches', 'dev-build', 'stale-apps', 'synced', 'system-junk'],
    ['duplicates', 'leftovers', 'something-new', 'app-caches', 'xcode'],
  ]
  const iconSizes = {}
  for (const ids of idSets) {
    proxy.recsBody = { ...recs, scanning: false, items: ids.map(rec) }
    await ask({ cmd: 'click', label: 'Open Halvora' })
    let entries = []
    await until(
      async () => {
        const menu = (await ask({ cmd: 'item' })).menu
        entries = ids.map((id) => labels(menu).find((n) => n.props.label?.startsWith(`Item ${id} `)))
        return entries.every(Boolean)
      },
      WAIT,
      () => `the menu never showed ${ids.join(', ')}`,
    )
    const names = entries.map((e) => e.props['icon-name'])
    if (names.some((n) => !n)) throw new Error(`a recommendation without an icon: ${JSON.stringify(entries)}`)
    Object.assign(iconSizes, (await ask({ cmd: 'icon-sizes', names })).sizes)
  }
  // Back to the daemon's own recommendations.
  proxy.recsBody = null
  await ask({ cmd: 'click', label: 'Open Halvora' })
  await until(
    async () => !!labels((await ask({ cmd: 'item' })).menu).find((n) => /^Clear developer caches/.test(n.props.label)),
    WAIT,
    'the daemon\'s own recommendations to come back',
  )
  const sizes = new Set(Object.values(iconSizes).map((wh) => wh.join('x')))
  if (sizes.size !== 1 || !sizes.has('16x16'))
    throw new Error(`the recommendations' icons come in ${[...sizes].join(', ')}: ${JSON.stringify(iconSizes)}`)
  console.log(`ok: ${Object.keys(iconSizes).length} recommendation icons, all 16x16`)

  // A failed read blanks the label and keeps everything else.
  proxy.breakRecs = true
  served = proxy.recsServed
  await ask({ cmd: 'click', label: 'Open Halvora' })
  await until(() => proxy.recsServed > served, WAIT, 'a read of the daemon after Open Halvora')
  let after = null
  await until(
    async () => {
      after = await ask({ cmd: 'item' })
      return after.props.XAyatanaLabel === ''
    },
    WAIT,
    () => `the label was not blanked: ${JSON.stringify(after?.props)}`,
  )
  // The title keeps the last good figures (the disk's free space moves
  // between reads, so not necessarily the first ones).
  if (after.props.IconName !== WARNING_ICON || !/^\S+ \S+ free on this computer/.test(after.props.Title))
    throw new Error(`a failed read changed the item: ${JSON.stringify(after.props)}`)
  if (!labels(after.menu).some((n) => /^Clear developer caches/.test(n.props.label)))
    throw new Error('a failed read emptied the menu')
  console.log('ok: a failed read blanks only the label')

  // A daemon that never answers is given up on after 5 s: well before this
  // deadline the label is blank again.
  proxy.breakRecs = false
  await ask({ cmd: 'click', label: 'Open Halvora' })
  await until(async () => (await ask({ cmd: 'item' })).props.XAyatanaLabel !== '', WAIT, 'the label to come back')
  proxy.stallRecs = true
  await ask({ cmd: 'click', label: 'Open Halvora' })
  await until(
    async () => (await ask({ cmd: 'item' })).props.XAyatanaLabel === '',
    45000,
    'the label was not blanked while the daemon did not answer',
  )
  console.log('ok: an unanswered read times out and blanks the label')

  await ask({ cmd: 'click', label: 'Quit Halvora' })
  await until(() => events.some((e) => e.event === 'exit'), WAIT, 'the app to quit')
  const exit = events.find((e) => e.event === 'exit')
  if (exit.code !== 0) throw new Error(`the app quit with ${exit.code}`)
  console.log('ok: Quit Halvora ends the app')
  await stopDesktop()

  // A cold start of a moved copy: the program and its daemon copied to a
  // folder of the kind the system runs moved apps from, nothing running on
  // its port. The app starts the daemon as its own child.
  const copiedApp = movedAppCopy(s.root, 'c1', appBin, daemonBin)
  coldPort = await freePort()
  coldLock = join(s.home, '.halvora', 'halvora.lock')
  const began = Date.now()
  desktop = startDesktop(coldPort, copiedApp)
  await until(() => events.some((e) => e.event === 'item'), WAIT, 'the moved copy\'s tray item to register')
  let answered = 0
  await until(
    async () => {
      try {
        answered = (await fetch(`http://127.0.0.1:${coldPort}/api/status`)).ok ? Date.now() : 0
      } catch {}
      return answered
    },
    WAIT,
    () => `the moved copy's daemon never answered:\n${appLogText()}`,
  )
  // The app's start learns of the daemon within a probe's turn; the item's
  // read follows at once. A read only at the next tick comes a minute after
  // the start.
  let cold = null
  await until(
    async () => {
      cold = await ask({ cmd: 'item' })
      return cold.props.XAyatanaLabel !== ''
    },
    20000,
    () => `the item stayed blank ${((Date.now() - answered) / 1000).toFixed(0)} s after the daemon answered ` +
      `(${((answered - began) / 1000).toFixed(0)} s after the start): ${JSON.stringify(cold?.props)}`,
  )
  const coldTexts = labels(cold.menu).map((n) => n.props.label)
  if (!coldTexts.includes('Cloud tiering stops when you quit.') || coldTexts.some((t) => /keeps running/.test(t)))
    throw new Error(`the menu of an app running its own daemon: ${JSON.stringify(coldTexts)}`)
  console.log(
    `ok: a moved copy's cold start shows ${cold.props.XAyatanaLabel} ${((Date.now() - answered) / 1000).toFixed(1)} s ` +
      `after its daemon answered, and says quitting stops tiering`,
  )
  const daemonPid = Number(readFileSync(coldLock, 'utf8').split('\n')[0])
  await ask({ cmd: 'click', label: 'Quit Halvora' })
  await until(() => events.some((e) => e.event === 'exit'), WAIT, 'the moved copy to quit')
  if (alive(daemonPid)) throw new Error(`quitting left its daemon (pid ${daemonPid}) running`)
  if (readFileSync('/proc/mounts', 'utf8').includes(` ${join(s.home, 'Halvora')} `))
    throw new Error('quitting left the drive mounted')
  console.log('ok: quitting the moved copy stops its daemon and unmounts the drive')
} catch (e) {
  failed = true
  console.error(`FAIL: ${e.message}`)
} finally {
  await stopDesktop()
  if (coldLock) await endCopiedDaemon(s.home)
  server.closeAllConnections()
  if (failed && xvfb) console.error(xvfb.state())
  await xvfb?.stop()
  server.close()
  await daemon.stop()
  // An app that found no daemon starts its own agent, which mounts the
  // drive in the scratch home: take it down before the home is removed.
  if (existsSync(join(s.home, 'Library/LaunchAgents/com.halvora.daemon.plist'))) {
    try {
      execFileSync(join(dirname(appBin), '../halvora-launchctl/halvora-launchctl'),
        ['bootout', `gui/${process.getuid()}/com.halvora.daemon`], { env: { ...process.env, HOME: s.home }, stdio: 'ignore' })
    } catch {}
  }
  if (failed) {
    console.error(`app log:\n${appLogText().slice(-4000)}`)
    const err = join(s.root, 'desktop.err')
    if (existsSync(err)) console.error(`desktop:\n${readFileSync(err, 'utf8').slice(-2000)}`)
  }
  s.cleanup()
}
process.exit(failed ? 1 : 0)
