// A failed start (the dashboard's port taken by another program) as the
// desktop app's windows show it, under Xvfb and a D-Bus session of its
// own: app_failed_start_windows_driver.py reads the dashboard window and
// the first-run setup window through the accessibility bus. Both give the
// daemon's own reason; Try Again after the port is let go brings it up.
// Run once in each theme, on a home of its own, for the screenshots.
//
// usage: node app_failed_start_windows.mjs <halvora-app> <halvora> <screenshot folder>
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort, scratch } from './harness.mjs'
import { appEnv, endCopiedDaemon, movedAppCopy, requireTools, runDriver, startXvfb } from './xvfb.mjs'

const [appBin, daemonBin, shots] = process.argv.slice(2)
if (!appBin || !daemonBin || !shots) {
  console.error('usage: app_failed_start_windows.mjs <halvora-app> <halvora> <screenshot folder>')
  process.exit(2)
}
requireTools(['/usr/bin/Xvfb', '/usr/bin/dbus-run-session', '/usr/bin/import', '/usr/bin/python3'])

const here = dirname(fileURLToPath(import.meta.url))

async function inTheme(theme) {
  const s = scratch(`hv-app-failed-windows-${theme}-`)
  let xvfb = null
  let failed = false
  try {
    // A moved copy with its daemon beside it: it runs the daemon as its own
    // child. No setupDone: the setup window opens by itself.
    const copiedApp = movedAppCopy(s.root, 'c1', appBin, daemonBin)
    mkdirSync(join(s.home, '.config/halvora'), { recursive: true })
    writeFileSync(join(s.home, '.config/halvora/defaults.json'), `{"theme":"${theme}"}\n`, { mode: 0o600 })
    xvfb = await startXvfb()
    const port = await freePort()
    const env = appEnv(xvfb.display, s.home, port, {
      accessibility: true,
      XDG_RUNTIME_DIR: join(s.root, 'run'),
      APP: copiedApp,
      PORT: String(port),
      SHOTS: shots,
      THEME: theme,
      WORK: s.root,
    })
    mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 })
    if (!(await runDriver(join(here, 'app_failed_start_windows_driver.py'), env, s.root))) failed = true
  } catch (e) {
    failed = true
    console.error(`FAIL (${theme}): ${e.message}`)
  } finally {
    await endCopiedDaemon(s.home)
    if (failed && xvfb) console.error(xvfb.state())
    await xvfb?.stop()
    s.cleanup()
  }
  return !failed
}

let failed = false
for (const theme of ['dark', 'light']) {
  if (!(await inTheme(theme))) failed = true
}
process.exit(failed ? 1 : 0)
