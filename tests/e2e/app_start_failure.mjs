// The desktop app against a daemon that misbehaves, under Xvfb and a D-Bus
// session of its own: the steps run in app_start_failure_driver.py, which
// serves the stand-in daemon and reads and presses the windows through the
// accessibility bus. A daemon that takes connections and never answers
// must lead to the failure screen within the start budget, and Return there
// must press "Try Again"; the page's window.open must open outside
// addresses with the desktop's opener and replace the page with its own;
// the setup window must keep its size with its buttons and a long error.
//
// The app runs as a copy of the program alone, without the daemon beside
// it, so nothing here starts a real daemon.
//
// usage: node app_start_failure.mjs <halvora-app> <screenshot folder>
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort, scratch } from './harness.mjs'
import { appEnv, requireTools, runDriver, startXvfb } from './xvfb.mjs'

const [appBin, shots] = process.argv.slice(2)
if (!appBin || !shots) {
  console.error('usage: app_start_failure.mjs <halvora-app> <screenshot folder>')
  process.exit(2)
}
requireTools(['/usr/bin/Xvfb', '/usr/bin/dbus-run-session', '/usr/bin/import', '/usr/bin/python3'])

const here = dirname(fileURLToPath(import.meta.url))
const s = scratch('hv-app-start-failure-')
let xvfb = null
let failed = false
try {
  const bin = join(s.root, 'bin')
  mkdirSync(bin)
  const app = join(bin, 'halvora-app')
  copyFileSync(appBin, app)
  chmodSync(app, 0o755)
  // The desktop's opener, recording what it is asked to open.
  const opened = join(s.root, 'opened.txt')
  const opener = join(s.root, 'opener')
  mkdirSync(opener)
  writeFileSync(join(opener, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 })
  // Past the first run: the setup window comes only when asked for.
  mkdirSync(join(s.home, '.config/halvora'), { recursive: true })
  writeFileSync(join(s.home, '.config/halvora/defaults.json'), '{"setupDone":true,"notifyRecommendations":false}\n', {
    mode: 0o600,
  })
  xvfb = await startXvfb()
  const port = await freePort()
  const env = appEnv(xvfb.display, s.home, port, {
    accessibility: true,
    XDG_RUNTIME_DIR: join(s.root, 'run'),
    PATH: `${opener}:${process.env.PATH}`,
    APP: app,
    PORT: String(port),
    OPENED: opened,
    SHOTS: shots,
    WORK: s.root,
  })
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 })
  if (!(await runDriver(join(here, 'app_start_failure_driver.py'), env, s.root))) failed = true
} catch (e) {
  failed = true
  console.error(`FAIL: ${e.message}`)
} finally {
  if (failed && xvfb) console.error(xvfb.state())
  await xvfb?.stop()
  s.cleanup()
}
process.exit(failed ? 1 : 0)
