// What the page tests against the real daemon share: the browser set-up
// (the web app's, found through its folder), a free port, and a daemon
// started on a temporary home and cache, stopped and started again on the
// same port and folders. A missing Chromium is a failure: scripts/install-deps
// installs it.
import { execFile, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { pathToFileURL } from 'node:url'

let webRequire = null

// Reads "<daemon binary> <web app folder> [more...]" from the command line
// (at least `more` of the rest), loads the web app's browser set-up and
// playwright-core.
export async function loadBrowser(usage, { more = 0 } = {}) {
  const [daemonBin, webDir, ...rest] = process.argv.slice(2)
  if (!daemonBin || !webDir || rest.length < more) {
    console.error(`usage: ${usage}`)
    process.exit(2)
  }
  const { CHROMIUM, openDashboard } = await import(pathToFileURL(resolve(webDir, 'e2e/dashboard_browser.mjs')).href)
  if (!existsSync(CHROMIUM)) {
    console.error(`FAIL: ${CHROMIUM} is not installed; run scripts/install-deps`)
    process.exit(1)
  }
  const require = createRequire(resolve(webDir, 'package.json'))
  webRequire = require
  return { daemonBin, webDir, rest, CHROMIUM, openDashboard, require, chromium: require('playwright-core').chromium }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

// A property list naming a bundle identifier and a version, as an app's
// Info.plist or its preferences file carries it.
export const infoPlist = (id) =>
  `<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>${id}</string><key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>\n`

// An application bundle in home/Applications with an empty MacOS folder;
// returns the bundle's path.
export function appBundle(home, name, id) {
  const bundle = join(home, 'Applications', `${name}.app`)
  mkdirSync(join(bundle, 'Contents', 'MacOS'), { recursive: true })
  writeFileSync(join(bundle, 'Contents', 'Info.plist'), infoPlist(id))
  return bundle
}

// A scratch folder with home/ in it, removed by cleanup().
export function scratch(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix))
  mkdirSync(join(root, 'home'))
  // The daemon's own temporary folder: its system junk cleaner must never
  // see (or, at its weekly clean, empty) the runner's.
  mkdirSync(join(root, 'tmp'), { mode: 0o700 })
  // Its own system root: the disk tools' /var/log, /etc/xdg/autostart and
  // the rest are the test's, never the machine's.
  mkdirSync(join(root, 'system'))
  return { root, home: join(root, 'home'), system: join(root, 'system'), cleanup: () => rmSync(root, { recursive: true, force: true }) }
}

// The daemon on root's home, cache and mount folder (mount: another mount
// path, args: flags of its own). Each start appends to the same log; stop()
// sends SIGTERM and gives the exit and the whole log.
export class Daemon {
  constructor(bin, root, port, { mount, env, args } = {}) {
    this.bin = bin
    this.root = root
    this.port = port
    this.mount = mount ?? join(root, 'mnt')
    this.env = env ?? {}
    this.args = args ?? []
    this.logPath = join(root, 'daemon.log')
    this.child = null
  }

  get url() {
    return `http://127.0.0.1:${this.port}`
  }

  async start(timeoutMs = 20000) {
    const from = existsSync(this.logPath) ? readFileSync(this.logPath, 'utf8').length : 0
    mkdirSync(join(this.root, 'tmp'), { recursive: true, mode: 0o700 })
    const child = spawn(
      this.bin,
      ['-cache', join(this.root, 'cache'), '-mount', this.mount, '-listen', `127.0.0.1:${this.port}`, '-no-browser', ...this.args],
      {
        env: {
          ...process.env,
          HOME: join(this.root, 'home'),
          TMPDIR: join(this.root, 'tmp'),
          HV_SYSTEM_ROOT: join(this.root, 'system'),
          // The XDG folders are the home's defaults, whatever the runner's are.
          XDG_CACHE_HOME: '',
          XDG_CONFIG_HOME: '',
          XDG_DATA_HOME: '',
          XDG_STATE_HOME: '',
          ...this.env,
        },
        stdio: ['ignore', 'ignore', openSync(this.logPath, 'a')],
      },
    )
    this.child = child
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
    await this.waitForLog('Halvora running', timeoutMs, from)
  }

  log(from = 0) {
    return existsSync(this.logPath) ? readFileSync(this.logPath, 'utf8').slice(from) : ''
  }

  waitForLog(text, ms, from = 0) {
    return new Promise((resolve, reject) => {
      const end = Date.now() + ms
      const tick = () => {
        const log = this.log(from)
        if (log.includes(text)) return resolve(log)
        if (this.child?.exitCode !== null) return reject(new Error(`daemon exited (${this.child?.exitCode}):\n${log}`))
        if (Date.now() > end) return reject(new Error(`no "${text}" in time:\n${log}`))
        setTimeout(tick, 50)
      }
      tick()
    })
  }

  // The launch agent that "Start at login" wrote into this daemon's home,
  // unloaded through the launchctl stand-in beside the daemon: its job
  // would otherwise start a copy of this daemon that outlives the test.
  async unloadAgent() {
    const plist = join(this.root, 'home', 'Library', 'LaunchAgents', 'com.halvora.daemon.plist')
    if (!existsSync(plist)) return
    const launchctl = resolve(dirname(this.bin), '..', 'halvora-launchctl', 'halvora-launchctl')
    await new Promise((done) =>
      execFile(launchctl, ['unload', plist], { env: { ...process.env, HOME: join(this.root, 'home'), ...this.env } }, () => done()),
    )
  }

  // Ends the daemon (and its launch agent's job); true when it stopped cleanly.
  async stop() {
    await this.unloadAgent()
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return true
    // A test that stopped the daemon (SIGSTOP) and failed before resuming
    // it must not leave it stopped: a stopped process never ends.
    this.child.kill('SIGCONT')
    this.child.kill('SIGTERM')
    const { code } = await this.exited
    return code === 0
  }
}

// The command-line client a user would reach for: curl, never a shell.
export function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--max-time', '60', ...args], (err, stdout, stderr) => {
      if (err) reject(new Error(`curl ${args.join(' ')}: ${stderr || err.message}`))
      else resolve(stdout)
    })
  })
}

// Polls until check() gives a truthy value, or throws what() after ms.
export async function until(check, ms, what) {
  const end = Date.now() + ms
  for (;;) {
    const v = await check()
    if (v) return v
    if (Date.now() > end) throw new Error(typeof what === 'function' ? what() : what)
    await new Promise((r) => setTimeout(r, 100))
  }
}

// Runs one page test and ends the process with its verdict. body(t) gets
// t.open(profileDir?, port?) to open the dashboard (on the daemon's own
// port and a profile in its folder unless told), and t.found for findings
// to report at the end (see t.audit and t.axe). After body, every opened page's
// console and page errors count as failures. A failure prints its stack and
// the end of the daemon's log; in every case the browsers close, teardown
// runs, the daemon stops and cleanup removes the scratch folders.
//   daemon:    the Daemon, or a function giving the current one
//   log:       'tail' (the last 3000 characters, the default), 'all' or 'none'
//   cleanStop: the daemon must also stop cleanly, with its farewell line
export async function runPageTest(name, { browser, daemon, cleanup, teardown, log = 'tail', cleanStop = false }, body) {
  const current = () => (typeof daemon === 'function' ? daemon() : daemon)
  const opened = []
  const t = {
    found: [],
    async open(profileDir, port) {
      const d = current()
      const o = await browser.openDashboard(browser.chromium, profileDir ?? join(d.root, 'profile'), port ?? d.port)
      opened.push(o)
      return o
    },
    // axe and the two screenshots; what axe finds is reported at the end.
    async audit(page, shots, shotName, ready) {
      t.found.push(...(await checkAxeAtTwoSizes(page, { shots, name: shotName, ready })))
    },
    // axe alone, at the page's present size.
    async axe(page, label) {
      t.found.push(...(await axeViolations(page, label)))
    },
  }
  let failed = false
  // A waiter the body started and no longer awaits may still fail after the
  // body moved on; unhandled, it would end node with the daemon and the
  // browser still running. It fails the test instead, through the cleanup.
  let strayRejection
  const stray = new Promise((_, reject) => {
    strayRejection = (e) => reject(e)
    process.on('unhandledRejection', strayRejection)
  })
  try {
    await Promise.race([body(t), stray])
    for (const o of opened) t.found.push(...o.problems)
    if (t.found.length > 0) throw new Error(t.found.join('\n'))
    console.log(`ok: ${name}`)
  } catch (e) {
    failed = true
    console.error(`FAIL: ${e instanceof Error ? e.stack : e}`)
    const d = current()
    if (d && log === 'tail') console.error(d.log().slice(-3000))
  } finally {
    process.off('unhandledRejection', strayRejection)
    // Once the cleanup runs, a late stray failure is already beside the point.
    process.on('unhandledRejection', () => {})
    stray.catch(() => {})
    for (const o of opened) await o.context.close().catch(() => {})
    await teardown?.()
    const d = current()
    const clean = (await d?.stop()) ?? true
    if (cleanStop && !failed && (!clean || !d.log().includes('Halvora stopped cleanly.'))) {
      failed = true
      console.error(`FAIL: the daemon did not stop cleanly:\n${d.log()}`)
    }
    if (failed && log === 'all' && d) console.error(`daemon log:\n${d.log()}`)
    cleanup?.()
  }
  process.exit(failed ? 1 : 0)
}

export const SIZES = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
]

// Runs axe on the page as it is (after loadBrowser): its serious and
// critical violations as text lines, each under label.
export async function axeViolations(page, label) {
  const AxeBuilder = webRequire('@axe-core/playwright').default
  // A text still fading in reads as low contrast: let every animation that
  // ends come to its end first.
  await page.evaluate(() =>
    Promise.all(
      document.getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  )
  const r = await new AxeBuilder({ page }).analyze()
  return r.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${label}: ${v.impact} ${v.id}: ${v.help} — ${v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')} (${n.failureSummary?.split('\n').slice(1).join(' ').trim()})`).join('; ')}`)
}

// At the desktop and the phone size, with motion reduced: ready(page)
// waits for what the page must show, then axe, then a full-height
// screenshot <name>-<size>.png in shots for a person to look at. Contrast
// axe cannot decide (text over a gradient) is left to the screenshots.
// Gives the violations; leaves the page at the desktop size.
export async function checkAxeAtTwoSizes(page, { shots, name, ready }) {
  mkdirSync(shots, { recursive: true })
  await page.emulateMedia({ reducedMotion: 'reduce' })
  const found = []
  for (const size of SIZES) {
    await resizeTo(page, size)
    await ready?.(page)
    found.push(...(await axeViolations(page, `${name} at ${size.name}`)))
    await page.screenshot({ path: join(shots, `${name}-${size.name}.png`), fullPage: true })
  }
  await resizeTo(page, SIZES[0])
  return found
}

// Sets the window's size and returns once the page has drawn a frame at
// that width with the width's style rules applied, so what is looked at
// next is laid out for it.
async function resizeTo(page, { width, height }) {
  await page.setViewportSize({ width, height })
  await page.waitForFunction(
    (w) => window.innerWidth === w && matchMedia(`(max-width: ${w}px)`).matches &&
      new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))),
    width, { timeout: 10000 })
}

// Runs check at the phone size (390×844) and goes back to the desktop
// size, for what only a phone's width gets wrong.
export async function atPhoneSize(page, check) {
  await resizeTo(page, SIZES[1])
  try {
    return await check()
  } finally {
    await resizeTo(page, SIZES[0])
  }
}

// The page header's title block keeps (nearly) the whole width on a phone
// instead of being squeezed beside the sub-tabs. Once, under load, the
// first look right after the resize found the header 390 px wide but laid
// out by the wider sizes' rule (105 of 342 px), which no settled layout
// gives; so the title must stay squeezed for 5 s to fail, and one that
// settles says so on stderr.
export async function expectFullWidthTitle(page, label) {
  const measure = () => page.locator('header h1').evaluate((h) => ({
    width: Math.round(h.parentElement.getBoundingClientRect().width),
    room: h.closest('header').clientWidth - 48,
    window: window.innerWidth,
  }))
  const start = Date.now()
  let first
  let m
  await until(async () => {
    m = await measure()
    first ??= m
    return m.width >= 0.9 * m.room
  }, 5000, () => `${label}: the page title is squeezed to ${m.width} of ${m.room} px on a phone (window ${m.window} px)`)
  if (m !== first) {
    console.error(`${label}: the title measured ${first.width} of ${first.room} px (window ${first.window} px) right after the resize; ${m.width} of ${m.room} after ${Date.now() - start} ms`)
  }
}

// Chromium logs every answer of 400 and above as a console error; a test
// that provoked one on purpose drops its line, and only its line. The line
// can reach this process after the page has already shown the answer, so
// it is waited for (up to ms) first: dropped too early, it would arrive
// afterwards and fail the test at its end.
export async function forgetProvoked(problems, status, ms = 10000) {
  const line = `Failed to load resource: the server responded with a status of ${status} `
  await until(() => problems.some((p) => p.includes(line)), ms, '').catch(() => {})
  for (let i = problems.length - 1; i >= 0; i--) {
    if (problems[i].includes(line)) problems.splice(i, 1)
  }
}

// Drops the problems logged since `seen` (a length of problems) that match
// pattern: the failed loads a step caused on purpose.
export function forgetSince(problems, seen, pattern) {
  problems.push(...problems.splice(seen).filter((p) => !pattern.test(p)))
}

// Answers a status request with the daemon's answer changed by edit. A
// request the page dropped meanwhile (a reload, an unroute) is let go.
export async function rewriteStatus(route, edit) {
  try {
    const res = await route.fetch()
    await route.fulfill({ response: res, json: edit(await res.json()) })
  } catch {
    // The page no longer waits for this answer.
  }
}
