// The desktop app's setup window and its copy-link actions against the real
// daemon on a scratch home, with every Google address on the fake Google
// server. The steps run in app_setup_links_driver.py inside Xvfb and a
// D-Bus session of their own: it reads the window and presses its buttons
// through the accessibility bus, reads the clipboard with xclip and catches
// the notifications with a stand-in notification service.
//
// usage: node app_setup_links.mjs <halvora-app> <halvora> <fake_google_server> <screenshot folder>
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { Daemon, freePort, scratch } from './harness.mjs'
import { startFakeGoogle } from './fake_google.mjs'
import { appEnv, requireTools, runDriver, startXvfb } from './xvfb.mjs'

const [appBin, daemonBin, fakeBin, shots] = process.argv.slice(2)
if (!appBin || !daemonBin || !fakeBin || !shots) {
  console.error('usage: app_setup_links.mjs <halvora-app> <halvora> <fake_google_server> <screenshot folder>')
  process.exit(2)
}
requireTools(['/usr/bin/Xvfb', '/usr/bin/dbus-run-session', '/usr/bin/xclip', '/usr/bin/import', '/usr/bin/python3'])

const here = dirname(fileURLToPath(import.meta.url))
const s = scratch('hv-app-setup-')
let fake = null
let daemon = null
let xvfb = null
let failed = false
try {
  fake = await startFakeGoogle(fakeBin)
  daemon = new Daemon(daemonBin, s.root, await freePort(), {
    env: { ...fake.env, HALVORA_GOOGLE_CLIENT_ID: fake.clientId, HALVORA_GOOGLE_CLIENT_SECRET: fake.clientSecret },
  })
  await daemon.start(60000)
  mkdirSync(daemon.mount, { recursive: true })
  // The tray's own notifications are off (a nearly full build disk would
  // post one): this test counts the link actions' notifications.
  mkdirSync(join(s.home, '.config/halvora'), { recursive: true })
  writeFileSync(join(s.home, '.config/halvora/defaults.json'), JSON.stringify({ notifyRecommendations: false }), {
    mode: 0o600,
  })
  xvfb = await startXvfb()
  const env = appEnv(xvfb.display, s.home, daemon.port, {
    accessibility: true,
    XDG_RUNTIME_DIR: join(s.root, 'run'),
    APP: appBin,
    DAEMON_URL: daemon.url,
    MOUNT: daemon.mount,
    SHOTS: shots,
    WORK: s.root,
  })
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 })
  if (!(await runDriver(join(here, 'app_setup_links_driver.py'), env, s.root))) failed = true
} catch (e) {
  failed = true
  console.error(`FAIL: ${e.message}`)
} finally {
  const clean = await daemon?.stop()
  if (failed) console.error(`daemon log:\n${daemon?.log().slice(-4000) ?? ''}`)
  else if (clean === false) {
    failed = true
    console.error(`FAIL: the daemon did not stop cleanly:\n${daemon.log().slice(-4000)}`)
  }
  await fake?.stop()
  if (failed && xvfb) console.error(xvfb.state())
  await xvfb?.stop()
  s.cleanup()
}
process.exit(failed ? 1 : 0)
