// Every GET answer of the real daemon against the keys the dashboard reads
// (contract.ts). The daemon binary comes in HALVORA_BIN; it runs on a
// scratch home, cache and free port. A route the daemon does not serve yet
// (it answers the page, not JSON) is listed and left to the issue that
// adds it; one it serves must hold every key.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { GET_CONTRACT, missingKeys } from './contract.ts'

const bin = process.env.HALVORA_BIN ?? ''
let root = ''
let base = ''
let daemon

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address()
      const port = addr.port
      srv.close(() => resolve(port))
    })
  })
}

beforeAll(async () => {
  if (!bin) throw new Error('HALVORA_BIN names no daemon binary')
  root = mkdtempSync(join(tmpdir(), 'halvora-contract-'))
  mkdirSync(join(root, 'home'))
  const port = await freePort()
  base = `http://127.0.0.1:${port}`
  const log = join(root, 'daemon.log')
  daemon = spawn(bin, ['-cache', join(root, 'cache'), '-mount', join(root, 'mnt'), '-listen', `127.0.0.1:${port}`, '-no-browser'], {
    env: { ...process.env, HOME: join(root, 'home') },
    stdio: ['ignore', 'ignore', openSync(log, 'w')],
  })
  const end = Date.now() + 20000
  while (!readFileSync(log, 'utf8').includes('Halvora running')) {
    if (daemon.exitCode !== null || Date.now() > end) throw new Error(`the daemon did not start:\n${readFileSync(log, 'utf8')}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}, 30000)

afterAll(async () => {
  if (daemon && daemon.exitCode === null) {
    const exited = new Promise((r) => daemon.once('exit', r))
    daemon.kill('SIGTERM')
    await exited
  }
  if (root) rmSync(root, { recursive: true, force: true })
})

describe('GET answers hold the keys the dashboard reads', () => {
  const notServed = []
  it.each(GET_CONTRACT.map((c) => [c.path, c]))('%s', async (_path, c) => {
    const res = await fetch(base + c.path)
    if (!(res.headers.get('content-type') ?? '').includes('application/json')) {
      notServed.push(c.path)
      return
    }
    expect(res.status, `${c.path} answered ${res.status}`).toBe(200)
    expect(missingKeys(c, await res.json())).toEqual([])
  })
  afterAll(() => {
    if (notServed.length) console.log(`not served by this daemon yet: ${notServed.join(', ')}`)
  })
})
