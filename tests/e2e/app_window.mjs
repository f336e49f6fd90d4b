// The desktop app's window under Xvfb against the real daemon on a scratch
// home: the dashboard loads, the page-start script runs in it and reports
// the page's theme through the bridge, the page logs no console error, and
// the window's snapshot is a non-blank PNG (kept in the build folder to be
// looked at). Then, against a stand-in whose status answers but whose page
// breaks every connection, the window re-runs its start only a few times and
// then stops (showing "Try Again") instead of looping.
//
// usage: node app_window.mjs <halvora-app> <halvora> <screenshot folder>
import { spawn, execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { Daemon, freePort, scratch, until } from './harness.mjs'
import { appEnv, requireTools, startXvfb } from './xvfb.mjs'

const [appBin, daemonBin, shots] = process.argv.slice(2)
if (!appBin || !daemonBin || !shots) {
  console.error('usage: app_window.mjs <halvora-app> <halvora> <screenshot folder>')
  process.exit(2)
}
requireTools(['/usr/bin/Xvfb', '/usr/bin/dbus-run-session', '/usr/bin/convert'])

const WAIT = 90000

// The app on the test's X server and its own D-Bus session, in a process
// group of its own, output to appLog.
function startApp(port, extra = {}) {
  const env = appEnv(xvfb.display, s.home, port, extra)
  const out = openSync(appLog, 'a')
  return spawn('/usr/bin/dbus-run-session', ['--', appBin], {
    env,
    stdio: ['ignore', out, out],
    detached: true,
  })
}

async function stopApp(a) {
  if (!a || a.exitCode !== null || a.signalCode !== null) return
  try {
    process.kill(-a.pid, 'SIGTERM')
  } catch {}
  await until(() => a.exitCode !== null || a.signalCode !== null, 30000, 'app to end').catch(() => {
    try {
      process.kill(-a.pid, 'SIGKILL')
    } catch {}
  })
}
const s = scratch('hv-app-window-')
// A user past the first run: the setup window (its own status reads) stays
// out of this window's test.
mkdirSync(join(s.home, '.config/halvora'), { recursive: true })
writeFileSync(join(s.home, '.config/halvora/defaults.json'), '{"setupDone":true}\n', { mode: 0o600 })
const daemon = new Daemon(daemonBin, s.root, await freePort())
const appLog = join(s.root, 'app.log')
let app = null
let xvfb = null
let failed = false
try {
  xvfb = await startXvfb()
  await daemon.start(60000)
  const snapshot = join(s.root, 'window.png')
  app = startApp(daemon.port, { HV_SNAPSHOT: snapshot })
  const appLogText = () => (existsSync(appLog) ? readFileSync(appLog, 'utf8') : '')

  const defaults = join(s.home, '.config/halvora/defaults.json')
  const theme = () => {
    try {
      return JSON.parse(readFileSync(defaults, 'utf8')).theme
    } catch {
      return undefined
    }
  }
  await until(() => theme() === 'system', WAIT, () => `the page never reported its theme:\n${appLogText()}`)
  await until(() => existsSync(snapshot), WAIT, () => `no snapshot:\n${appLogText()}`)
  mkdirSync(shots, { recursive: true })
  copyFileSync(snapshot, join(shots, 'app-window.png'))

  const size = execFileSync('/usr/bin/convert', [snapshot, '-format', '%w %h', 'info:']).toString().trim()
  const spread = Number(
    execFileSync('/usr/bin/convert', [snapshot, '-format', '%[fx:standard_deviation]', 'info:']).toString(),
  )
  const [w, h] = size.split(' ').map(Number)
  if (!(w >= 900 && h >= 600)) throw new Error(`snapshot is ${size}, smaller than the window's minimum`)
  if (!(spread > 0.02)) throw new Error(`snapshot is blank (standard deviation ${spread})`)

  const consoleErrors = appLogText()
    .split('\n')
    .filter((l) => /CONSOLE/.test(l) && /ERROR/.test(l))
  if (consoleErrors.length) throw new Error(`the page logged errors:\n${consoleErrors.join('\n')}`)
  if (app.exitCode !== null) throw new Error(`the app ended early:\n${appLogText()}`)
  console.log(`ok: dashboard loaded in the window, theme reported, snapshot ${size} (spread ${spread.toFixed(3)})`)
  await stopApp(app)
  app = null
  await daemon.stop()

  // A daemon that answers its probe while its page cannot be loaded.
  let probes = 0
  let pages = 0
  const stub = createServer((req, res) => {
    if (req.url === '/api/status') {
      probes++
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end('{}')
    } else {
      pages++
      req.socket.destroy()
    }
  })
  await new Promise((r) => stub.listen(0, '127.0.0.1', r))
  try {
    app = startApp(stub.address().port)
    await until(() => probes >= 4 && pages >= 4, WAIT, () => `${probes} probes, ${pages} page loads:\n${appLogText()}`)
    // A window that loops would have started many more by now.
    await new Promise((r) => setTimeout(r, 3000))
    if (probes !== 4) throw new Error(`${probes} start sequences for a page that never loads; want 4`)
    if (app.exitCode !== null) throw new Error(`the app ended:\n${appLogText()}`)
    console.log(`ok: a page that never loads stops after ${probes} starts (${pages} page requests)`)
  } finally {
    await stopApp(app)
    app = null
    stub.close()
  }
} catch (e) {
  failed = true
  console.error(`FAIL: ${e.message}`)
} finally {
  await stopApp(app)
  await daemon.stop()
  if (failed && xvfb) console.error(xvfb.state())
  await xvfb?.stop()
  if (failed) console.error(`app log:\n${existsSync(appLog) ? readFileSync(appLog, 'utf8').slice(-4000) : ''}`)
  s.cleanup()
}
process.exit(failed ? 1 : 0)
