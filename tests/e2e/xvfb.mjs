// An X server of a test's own. The server picks a free display itself
// (-displayfd) and claims it in one step: `xvfb-run -a` checks for a free
// number first and starts the server after, so two tests starting together
// can pick the same one, and one of them then talks to the other's server.
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'

export const XVFB = '/usr/bin/Xvfb'

// Resolves to { display: ':N', stop() } once the server accepts clients.
export function startXvfb(screen = '1400x900x24', timeoutMs = 60000) {
  if (!existsSync(XVFB)) throw new Error(`${XVFB} is not installed; run scripts/install-deps`)
  const server = spawn(XVFB, ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], {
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
        async stop() {
          if (server.exitCode === null) server.kill('SIGTERM')
          await exited
        },
      })
    })
  })
}
