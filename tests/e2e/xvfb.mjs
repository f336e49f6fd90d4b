// An X server of a test's own. The server picks a free display itself
// (-displayfd) and claims it in one step: `xvfb-run -a` checks for a free
// number first and starts the server after, so two tests starting together
// can pick the same one, and one of them then talks to the other's server.
import { spawn } from 'node:child_process'
import { chmodSync, copyFileSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, readlinkSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { until } from './harness.mjs'

export const XVFB = '/usr/bin/Xvfb'

// Ends the test at once when a program it needs is missing.
export function requireTools(tools) {
  for (const tool of tools) {
    if (!existsSync(tool)) {
      console.error(`FAIL: ${tool} is not installed; run scripts/install-deps`)
      process.exit(1)
    }
  }
}

// Resolves to { display: ':N', stop() } once the server accepts clients.
// Clients reach a display through its abstract socket first. Should another
// server on the machine hold that name (one started with its own
// authorization, say, which turns the test's clients away), the one started
// here is kept until the next one has picked another number, then stopped.
export async function startXvfb(screen = '1400x900x24', timeoutMs = 60000) {
  const taken = []
  try {
    for (let attempt = 1; ; attempt++) {
      const x = await startOneXvfb(screen, timeoutMs)
      if (ownsAbstractSocket(x.pid, x.display)) return x
      if (attempt === 3) {
        await x.stop()
        throw new Error(`another X server answers for the test's displays (last ${x.display})`)
      }
      taken.push(x)
    }
  } finally {
    await Promise.all(taken.map((x) => x.stop()))
  }
}

// Whether the display's listening sockets, the abstract one and the one in
// /tmp/.X11-unix, belong to process pid. Another X server may hold either
// (one started at the same moment by a test beside this one): the new one
// then prints "server already running" and serves nothing under that name.
// True where the machine lists neither socket at all.
function ownsAbstractSocket(pid, display) {
  const n = display.slice(1)
  const names = [`@/tmp/.X11-unix/X${n}`, `/tmp/.X11-unix/X${n}`]
  const listening = readFileSync('/proc/net/unix', 'utf8')
    .split('\n')
    .map((l) => l.trim().split(/\s+/))
    .filter((f) => names.includes(f[7]) && f[3] === '00010000')
  if (listening.length === 0) return true
  const fds = join('/proc', String(pid), 'fd')
  const mine = new Set()
  for (const fd of readdirSync(fds)) {
    try {
      mine.add(readlinkSync(join(fds, fd)))
    } catch {}
  }
  return listening.every((f) => mine.has(`socket:[${f[6]}]`))
}

// -noreset: an X server resets itself when its last client leaves, and while
// it does (xkbcomp and all, half a second on a busy two-core machine) a
// client that connects is turned away ("cannot open display"). A test's
// first clients come and go (the accessibility bus sets its root-window
// property and leaves), so the app starting next could land in that gap.
function startOneXvfb(screen, timeoutMs) {
  if (!existsSync(XVFB)) throw new Error(`${XVFB} is not installed; run scripts/install-deps`)
  const server = spawn(XVFB, ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  })
  let errors = ''
  server.stderr.on('data', (d) => (errors += d))
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      server.kill('SIGKILL')
      reject(new Error(`Xvfb gave no display in time:\n${errors}`))
    }, timeoutMs)
    server.once('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`Xvfb ended (${code}) before giving its display:\n${errors}`))
    })
    let out = ''
    server.stdio[3].on('data', (d) => {
      out += d
      if (!out.includes('\n')) return
      clearTimeout(timer)
      server.removeAllListeners('exit')
      const exited = new Promise((r) => (server.exitCode !== null ? r() : server.once('exit', r)))
      resolve({
        display: `:${out.trim()}`,
        pid: server.pid,
        // For a failing test's report: whether the server is still up,
        // and what it printed.
        state() {
          const how = server.exitCode !== null || server.signalCode !== null
            ? `ended (${server.exitCode ?? server.signalCode})` : 'running'
          return `X server ${this.display} (pid ${server.pid}) ${how}${errors ? `; it printed:\n${errors.slice(-3000)}` : ''}`
        },
        async stop() {
          if (server.exitCode === null) server.kill('SIGTERM')
          await exited
        },
      })
    })
  })
}

// The desktop app's environment in a test: the test's display, a scratch
// home with its XDG folders, the daemon's port and software rendering. The
// accessibility bridge stays off unless the test drives the app through it.
// A copy of the app with its daemon and mount program beside it, in a folder
// of the kind the system runs moved apps from (under root), so the app runs
// the daemon as its own child; the copy's app program.
export function movedAppCopy(root, name, appBin, daemonBin) {
  const copy = join(root, 'AppTranslocation', name)
  mkdirSync(copy, { recursive: true })
  for (const [from, to] of [
    [appBin, 'halvora-app'],
    [daemonBin, 'halvora'],
    [join(dirname(daemonBin), '../halvora-mount/halvora-mount'), 'halvora-mount'],
  ]) {
    copyFileSync(from, join(copy, to))
    chmodSync(join(copy, to), 0o755)
  }
  return join(copy, 'halvora-app')
}

// Ends the daemon a moved copy started as its child, should the app have
// been cut short: found by the lock file in home, resumed should a test have
// stopped it, and sent SIGTERM, on which it unmounts its drive and ends.
export async function endCopiedDaemon(home) {
  const lock = join(home, '.halvora', 'halvora.lock')
  if (!existsSync(lock)) return
  const pid = Number(readFileSync(lock, 'utf8').split('\n')[0])
  try {
    if (pid > 0 && /halvora/.test(readFileSync(`/proc/${pid}/cmdline`, 'utf8'))) {
      process.kill(pid, 'SIGCONT')
      process.kill(pid, 'SIGTERM')
      await until(() => !existsSync(`/proc/${pid}`), 60000, 'the copy\'s daemon to end').catch(() => {})
    }
  } catch {}
}

export function appEnv(display, home, port, { accessibility = false, ...extra } = {}) {
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    HALVORA_APP_PORT: String(port),
    GDK_BACKEND: 'x11',
    LIBGL_ALWAYS_SOFTWARE: '1',
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
  }
  if (accessibility) delete env.NO_AT_BRIDGE
  else env.NO_AT_BRIDGE = '1'
  // WebKit's web process sandbox refuses to run as root (CI); only here.
  if (process.getuid() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1'
  return { ...env, ...extra }
}

// Runs a Python driver that reads and presses the app through the
// accessibility bus, inside a D-Bus session of its own; its "ok:" lines
// pass through. The driver starts the app, writing work/app.log. true when
// it passed; else the driver's and the app's logs are printed.
export async function runDriver(script, env, work) {
  const log = join(work, 'driver.log')
  const driver = spawn('/usr/bin/dbus-run-session', ['--', '/usr/bin/python3', script], {
    env,
    stdio: ['ignore', 'pipe', openSync(log, 'a')],
    detached: true,
  })
  driver.stdout.on('data', (d) => process.stdout.write(d))
  const code = await new Promise((r) => driver.on('exit', (c, sig) => r(c ?? sig)))
  // The session's bus and anything else left in the group end with it.
  try {
    process.kill(-driver.pid, 'SIGTERM')
  } catch {}
  if (code === 0) return true
  console.error(`FAIL: the driver ended with ${code}:\n${readFileSync(log, 'utf8').slice(-6000)}`)
  const appLog = join(work, 'app.log')
  if (existsSync(appLog)) console.error(`app log:\n${readFileSync(appLog, 'utf8').slice(-4000)}`)
  return false
}

// The app inside fake_desktop.py, on a session bus of its own: what its tray
// item and notifications did comes in as events, and commands to the fake
// desktop are answered in turn.
export class FakeDesktop {
  constructor(script, appLog, errPath) {
    this.script = script
    this.appLog = appLog
    this.errPath = errPath
    this.events = []
    this.replies = new Map()
    this.asked = 0
    this.proc = null
  }

  // Starts the app anew; what the last one did is forgotten.
  start(env, program) {
    this.events.length = 0
    this.replies.clear()
    const err = openSync(this.errPath, 'a')
    const d = spawn('/usr/bin/dbus-run-session', ['--', '/usr/bin/python3', this.script, this.appLog, program], {
      env,
      stdio: ['pipe', 'pipe', err],
      detached: true,
    })
    createInterface({ input: d.stdout }).on('line', (line) => {
      let m
      try {
        m = JSON.parse(line)
      } catch {
        return
      }
      if ('reply' in m) this.replies.set(m.reply, m)
      else this.events.push(m)
    })
    this.proc = d
    return d
  }

  async ask(cmd) {
    const n = ++this.asked
    this.proc.stdin.write(JSON.stringify({ ...cmd, n }) + '\n')
    await until(() => this.replies.has(n), 30000, `an answer to ${cmd.cmd}`)
    const r = this.replies.get(n)
    if (r.error) throw new Error(`${cmd.cmd}: ${r.error}`)
    return r
  }
}
