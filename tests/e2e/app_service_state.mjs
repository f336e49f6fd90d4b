// The desktop app tells one truth about its background service, read here
// through its tray item (tests/e2e/fake_desktop.py is the session's tray
// watcher), under Xvfb:
//
// - A daemon stopped with SIGSTOP (its socket still open) is a service the
//   app cannot reach, soon after its heartbeat falls silent; after SIGCONT
//   the item shows the daemon's figures again by itself.
// - A start that fails because the dashboard's port is taken, or because
//   the cache folder is refused (writable by others), shows the daemon's
//   own reason with "Open Log" and "Try Again"; once the cause is gone, Try
//   Again starts the daemon with the same settings. Each failed start is
//   shot in the light theme and the dark one.
//
// usage: node app_service_state.mjs <halvora-app> <halvora> <fake_desktop.py> <screenshot folder>
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'
import { Daemon, freePort, scratch, until } from './harness.mjs'
import { appEnv, endCopiedDaemon, FakeDesktop, movedAppCopy, requireTools, startXvfb } from './xvfb.mjs'

const [appBin, daemonBin, fakeDesktop, shots] = process.argv.slice(2)
if (!appBin || !daemonBin || !fakeDesktop || !shots) {
  console.error('usage: app_service_state.mjs <halvora-app> <halvora> <fake_desktop.py> <screenshot folder>')
  process.exit(2)
}
requireTools(['/usr/bin/Xvfb', '/usr/bin/dbus-run-session', '/usr/bin/python3', '/usr/bin/import'])

// Overall limits against a hang only.
const WAIT = 120000
const UNREACHABLE = 'Can’t reach the Halvora service'
const NOT_STARTED = 'Halvora’s background service didn’t start'

const s = scratch('hv-app-service-')
const appLog = join(s.root, 'app.log')
const appLogText = () => (existsSync(appLog) ? readFileSync(appLog, 'utf8') : '')
mkdirSync(join(s.home, '.config/halvora'), { recursive: true })
// The app reads its theme as it starts.
const setDefaults = (theme) =>
  writeFileSync(
    join(s.home, '.config/halvora/defaults.json'),
    JSON.stringify({ setupDone: true, notifyRecommendations: false, theme }) + '\n',
    { mode: 0o600 },
  )
setDefaults('system')

let desktop = null
let xvfb = null
const fake = new FakeDesktop(fakeDesktop, appLog, join(s.root, 'desktop.err'))
const events = fake.events
function startDesktop(port, program) {
  return fake.start(appEnv(xvfb.display, s.home, port), program)
}

const ask = (cmd) => fake.ask(cmd)

const labels = (node, out = []) => {
  if (node.props.label !== undefined) out.push(node.props.label)
  for (const c of node.children) labels(c, out)
  return out
}

// The item's title, label and menu texts, once check(item) holds.
async function itemWhen(check, what) {
  let last = null
  await until(
    async () => {
      const r = await ask({ cmd: 'item' })
      last = { title: r.props.Title, label: r.props.XAyatanaLabel, menu: labels(r.menu) }
      return check(last)
    },
    WAIT,
    () => `${what}; the item: ${JSON.stringify(last)}`,
  )
  return last
}
const running = (i) => i.title !== UNREACHABLE && i.title !== NOT_STARTED && !/^Starting/.test(i.title) && i.label !== ''

async function stopDesktop() {
  if (!desktop || desktop.exitCode !== null || desktop.signalCode !== null) return
  try {
    process.kill(-desktop.pid, 'SIGTERM')
  } catch {}
  await until(() => desktop.exitCode !== null || desktop.signalCode !== null, 60000, 'the desktop to end').catch(() => {
    try {
      process.kill(-desktop.pid, 'SIGKILL')
    } catch {}
  })
}

async function quitApp() {
  await ask({ cmd: 'click', label: 'Quit Halvora' })
  await until(() => events.some((e) => e.event === 'exit'), WAIT, 'the app to quit')
}

// The failed start, then the cause removed and Try Again from the tray.
async function failedStart(name, theme, reasonPattern, makeCause, removeCause) {
  const port = await freePort()
  const cause = await makeCause(port)
  setDefaults(theme)
  desktop = startDesktop(port, movedAppCopy(s.root, `${name}-${theme}`, appBin, daemonBin))
  await until(() => events.some((e) => e.event === 'item'), WAIT, `${name}: the tray item to register`)
  const failed = await itemWhen(
    (i) => i.title === NOT_STARTED,
    `${name}: the failed start never reached the tray`,
  )
  const reason = failed.menu.find((t) => reasonPattern.test(t))
  if (!reason) throw new Error(`${name}: the tray gives no reason like ${reasonPattern}: ${JSON.stringify(failed.menu)}`)
  for (const entry of ['Open Log', 'Try Again']) {
    if (!failed.menu.includes(entry)) throw new Error(`${name}: no "${entry}" in ${JSON.stringify(failed.menu)}`)
  }
  // The daemon's own words, not ours: they are in its log as written.
  const log = readFileSync(join(s.home, '.halvora/daemon.err.log'), 'utf8')
  if (!log.includes(reason)) throw new Error(`${name}: "${reason}" is not the daemon's own line:\n${log}`)
  execFileSync('/usr/bin/import', ['-display', xvfb.display, '-window', 'root', join(shots, `app-failed-${name}-${theme}.png`)])
  console.log(`ok: ${name}: the tray says the start failed, with the daemon's reason "${reason}"`)

  await removeCause(cause)
  await ask({ cmd: 'click', label: 'Try Again' })
  await itemWhen(running, `${name}: Try Again after the cause was removed did not bring the daemon up`)
  console.log(`ok: ${name}: Try Again with the cause removed starts the daemon`)
  await quitApp()
}

let failed = false
let daemon = null
try {
  mkdirSync(shots, { recursive: true })
  xvfb = await startXvfb()

  // 1. A daemon stopped, then resumed.
  daemon = new Daemon(daemonBin, s.root, await freePort(), { args: ['-heartbeat-ms', '1000'] })
  await daemon.start(60000)
  desktop = startDesktop(daemon.port, appBin)
  await until(() => events.some((e) => e.event === 'item'), WAIT, 'the tray item to register')
  await itemWhen(running, 'the item never showed the running daemon')
  daemon.child.kill('SIGSTOP')
  const down = await itemWhen((i) => i.title === UNREACHABLE, 'the tray kept its figures for a stopped daemon')
  if (down.menu[0] !== UNREACHABLE || down.label !== '')
    throw new Error(`the tray's menu and label for a stopped daemon: ${JSON.stringify(down)}`)
  console.log('ok: a stopped daemon is one the tray cannot reach')
  daemon.child.kill('SIGCONT')
  await itemWhen(running, 'the tray did not come back after SIGCONT')
  console.log('ok: the resumed daemon is shown again by itself')
  await stopDesktop()
  await daemon.stop()
  daemon = null

  // 2. The dashboard's port is taken by another program.
  for (const theme of ['light', 'dark']) {
    await failedStart(
      'port-taken',
      theme,
      /in use/,
      (port) =>
        new Promise((resolve) => {
          const holder = createServer((c) => c.destroy())
          holder.listen(port, '127.0.0.1', () => resolve(holder))
        }),
      (holder) => new Promise((resolve) => holder.close(resolve)),
    )
  }

  // 3. The cache folder is writable by others, which the daemon refuses.
  const cache = join(s.home, '.halvora')
  for (const theme of ['light', 'dark']) {
    await failedStart(
      'cache-refused',
      theme,
      /writable by others/,
      async () => {
        mkdirSync(cache, { recursive: true })
        chmodSync(cache, 0o777)
      },
      async () => chmodSync(cache, 0o700),
    )
  }
} catch (e) {
  failed = true
  console.error(`FAIL: ${e.stack ?? e}`)
} finally {
  // Never leave a stopped process behind: resumed before it is ended.
  if (daemon) await daemon.stop()
  await stopDesktop()
  await endCopiedDaemon(s.home)
  if (failed && xvfb) console.error(xvfb.state())
  await xvfb?.stop()
  if (failed) {
    console.error(`app log:\n${appLogText().slice(-4000)}`)
    const err = join(s.root, 'desktop.err')
    if (existsSync(err)) console.error(`desktop:\n${readFileSync(err, 'utf8').slice(-2000)}`)
  }
  s.cleanup()
}
process.exit(failed ? 1 : 0)
