// The desktop app's window under Xvfb against the real daemon on a scratch
// home: the dashboard loads, the page-start script runs in it and reports
// the page's theme through the bridge, the page logs no console error, and
// the window's snapshot is a non-blank PNG (kept in the build folder to be
// looked at).
//
// usage: node app_window.mjs <halvora-app> <halvora> <screenshot folder>
import { spawn, execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, openSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { Daemon, freePort, scratch, until } from './harness.mjs'

const [appBin, daemonBin, shots] = process.argv.slice(2)
if (!appBin || !daemonBin || !shots) {
  console.error('usage: app_window.mjs <halvora-app> <halvora> <screenshot folder>')
  process.exit(2)
}
for (const tool of ['/usr/bin/xvfb-run', '/usr/bin/dbus-run-session', '/usr/bin/convert']) {
  if (!existsSync(tool)) {
    console.error(`FAIL: ${tool} is not installed; run scripts/install-deps`)
    process.exit(1)
  }
}

const WAIT = 90000
const s = scratch('hv-app-window-')
const daemon = new Daemon(daemonBin, s.root, await freePort())
const appLog = join(s.root, 'app.log')
let app = null
let failed = false
try {
  await daemon.start(60000)
  const snapshot = join(s.root, 'window.png')
  const env = {
    ...process.env,
    HOME: s.home,
    XDG_CONFIG_HOME: join(s.home, '.config'),
    XDG_DATA_HOME: join(s.home, '.local/share'),
    XDG_CACHE_HOME: join(s.home, '.cache'),
    HALVORA_APP_PORT: String(daemon.port),
    HV_SNAPSHOT: snapshot,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
  }
  // WebKit's web process sandbox refuses to run as root (CI); only here.
  if (process.getuid() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1'
  const out = openSync(appLog, 'a')
  app = spawn('/usr/bin/xvfb-run', ['-a', '-s', '-screen 0 1400x900x24', '/usr/bin/dbus-run-session', '--', appBin], {
    env,
    stdio: ['ignore', out, out],
    detached: true,
  })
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
} catch (e) {
  failed = true
  console.error(`FAIL: ${e.message}`)
} finally {
  if (app && app.exitCode === null) {
    try {
      process.kill(-app.pid, 'SIGTERM')
    } catch {}
    await until(() => app.exitCode !== null || app.signalCode !== null, 30000, 'app to end').catch(() => {
      try {
        process.kill(-app.pid, 'SIGKILL')
      } catch {}
    })
  }
  await daemon.stop()
  if (failed) console.error(`app log:\n${existsSync(appLog) ? readFileSync(appLog, 'utf8').slice(-4000) : ''}`)
  s.cleanup()
}
process.exit(failed ? 1 : 0)
