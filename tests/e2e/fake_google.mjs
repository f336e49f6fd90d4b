// The fake Google program (internal/gdrive/testing) for page tests: its
// addresses as the daemon's environment, its client pair and client file,
// and its fault commands.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

import { curl, until } from './harness.mjs'

// The daemon's environment for the fake: its addresses and client pair.
export const fakeGoogleEnv = (fake) => ({ ...fake.env, HALVORA_GOOGLE_CLIENT_ID: fake.clientId, HALVORA_GOOGLE_CLIENT_SECRET: fake.clientSecret })

// Signs the daemon in as the consent page would: the fake's redirect lands
// on the daemon's callback. Resolves once the daemon says it is connected.
export async function signInThroughFake(daemonUrl, ms = 30000) {
  const { auth_url: authURL } = JSON.parse(await curl([`${daemonUrl}/api/oauth/start`]))
  await curl(['-L', '-o', '/dev/null', authURL])
  await until(async () => JSON.parse(await curl([`${daemonUrl}/api/status`])).gdrive_connected, ms, 'the daemon never signed in to the fake Google')
}

export async function startFakeGoogle(bin, timeoutMs = 20000) {
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: child.stdout })
  const info = {}
  let ready = false
  let waiting = null
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the fake Google printed no READY in time')), timeoutMs)
    child.once('exit', (code) => reject(new Error(`the fake Google exited (${code}) before READY`)))
    lines.on('line', (line) => {
      if (!ready) {
        if (line === 'READY') {
          ready = true
          clearTimeout(timer)
          resolve()
          return
        }
        const sp = line.indexOf(' ')
        if (sp > 0) info[line.slice(0, sp)] = line.slice(sp + 1)
        return
      }
      const w = waiting
      waiting = null
      w?.(line)
    })
  })
  const env = Object.fromEntries(Object.entries(info).filter(([k]) => k.startsWith('HALVORA_GOOGLE_')))
  return {
    env,
    clientId: info.CLIENT_ID,
    clientSecret: info.CLIENT_SECRET,
    clientFile: info.CLIENT_FILE,
    consolePage: info.HALVORA_GOOGLE_CONSOLE_DRIVE_API_PAGE,
    // One command, answered "OK", "OK <value>" (resolved with the value) or
    // "ERR <line>" before the next is sent.
    command(line) {
      return new Promise((resolve, reject) => {
        waiting = (reply) => {
          if (reply === 'OK') resolve('')
          else if (reply.startsWith('OK ')) resolve(reply.slice(3))
          else reject(new Error(`fake Google: ${reply}`))
        }
        child.stdin.write(`${line}\n`)
      })
    },
    async stop() {
      if (child.exitCode !== null) return
      const exited = new Promise((r) => child.once('exit', r))
      child.stdin.end('quit\n')
      await exited
    },
  }
}
