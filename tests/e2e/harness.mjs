// What the page tests against the real daemon share: the browser set-up
// (the web app's, found through its folder), a free port, and a daemon
// started on a temporary home and cache, stopped and started again on the
// same port and folders. A missing Chromium is a failure: scripts/install-deps
// installs it.
import { execFile, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { pathToFileURL } from 'node:url'

// Reads "<daemon binary> <web app folder> [more...]" from the command line,
// loads the web app's browser set-up and playwright-core.
export async function loadBrowser(usage) {
  const [daemonBin, webDir, ...rest] = process.argv.slice(2)
  if (!daemonBin || !webDir) {
    console.error(`usage: ${usage}`)
    process.exit(2)
  }
  const { CHROMIUM, openDashboard } = await import(pathToFileURL(resolve(webDir, 'e2e/dashboard_browser.mjs')).href)
  if (!existsSync(CHROMIUM)) {
    console.error(`FAIL: ${CHROMIUM} is not installed; run scripts/install-deps`)
    process.exit(1)
  }
  const require = createRequire(resolve(webDir, 'package.json'))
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

// A scratch folder with home/ in it, removed by cleanup().
export function scratch(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix))
  mkdirSync(join(root, 'home'))
  // The daemon's own temporary folder: its system junk cleaner must never
  // see (or, at its weekly clean, empty) the runner's.
  mkdirSync(join(root, 'tmp'), { mode: 0o700 })
  return { root, home: join(root, 'home'), cleanup: () => rmSync(root, { recursive: true, force: true }) }
}

// The daemon on root's home, cache and mount folder (mount: another mount
// path). Each start appends to the same log; stop() sends SIGTERM and gives
// the exit and the whole log.
export class Daemon {
  constructor(bin, root, port, { mount, env } = {}) {
    this.bin = bin
    this.root = root
    this.port = port
    this.mount = mount ?? join(root, 'mnt')
    this.env = env ?? {}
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
      ['-cache', join(this.root, 'cache'), '-mount', this.mount, '-listen', `127.0.0.1:${this.port}`, '-no-browser'],
      {
        env: { ...process.env, HOME: join(this.root, 'home'), TMPDIR: join(this.root, 'tmp'), ...this.env },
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

  // Ends the daemon; true when it stopped cleanly.
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return true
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
