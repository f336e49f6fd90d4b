// The fake Google program's standard input, as a test or a newcomer drives
// it: files made, changed and listed; scripted failures answered the given
// number of times and then no more; a connection cut; refused commands.
//
// Usage: fake_google_program.mjs <fake_google_server>
import { deepStrictEqual } from 'node:assert'
import { execFile } from 'node:child_process'
import { createHash } from 'node:crypto'

import { startFakeGoogle } from './fake_google.mjs'

const bin = process.argv[2]
if (!bin) {
  console.error('usage: fake_google_program.mjs <fake_google_server>')
  process.exit(2)
}

// The HTTP status curl got, or "cut" when the connection broke off.
const statusOf = (args) =>
  new Promise((resolve) => {
    execFile('curl', ['-sS', '--max-time', '10', '-o', '/dev/null', '-w', '%{http_code}', ...args], (err, stdout) => {
      resolve(err ? 'cut' : Number(stdout))
    })
  })
const md5 = (s) => createHash('md5').update(s).digest('hex')
const expect = (what, got, want) => deepStrictEqual(got, want, what)

const fake = await startFakeGoogle(bin)
let failed = false
try {
  const folder = await fake.command('add-folder root Halvora Docs')
  const file = await fake.command(`add-file ${folder} notes.txt first words`)
  const find = async (id) => JSON.parse(await fake.command('list')).find((f) => f.id === id)
  expect('the folder', await find(folder), { id: folder, name: 'Halvora Docs', parents: ['root-folder-id'], trashed: false, folder: true, size: 0, md5: md5('') })
  expect('the file', await find(file), { id: file, name: 'notes.txt', parents: [folder], trashed: false, folder: false, size: 11, md5: md5('first words') })
  await fake.command(`write ${file} other words, longer`)
  await fake.command(`rename ${file} renamed.txt`)
  await fake.command(`trash ${file}`)
  const changed = await find(file)
  expect('the changed file', [changed.name, changed.trashed, changed.md5], ['renamed.txt', true, md5('other words, longer')])
  await fake.command(`untrash ${file}`)
  expect('untrashed', (await find(file)).trashed, false)

  // A scripted status, twice, then the route's own answer (here: no
  // access token).
  const base = fake.env.HALVORA_GOOGLE_API_BASE
  const about = `${base}/drive/v3/about?fields=user`
  expect('unscripted', await statusOf([about]), 401)
  await fake.command('fail GET /drive/v3/about 503 2')
  expect('scripted statuses', [await statusOf([about]), await statusOf([about]), await statusOf([about])], [503, 503, 401])
  await fake.command('fail * /drive/v3/files 429')
  expect('any method', await statusOf(['-X', 'DELETE', `${base}/drive/v3/files/${file}`]), 429)
  await fake.command('drop GET /drive/v3/about')
  expect('a cut connection', await statusOf([about]), 'cut')
  expect('after the cut', await statusOf([about]), 401)

  // The token endpoint refuses a revoked grant.
  await fake.command('revoke')
  await fake.command('expire')
  await fake.command('cut-upload 262144')
  for (const bad of ['fail GET /x', 'fail GET nopath 500', 'fail GET /x 99', 'drop GET /x 0', 'cut-upload -1', 'rename nosuchid x', 'write nosuchid x', 'frobnicate']) {
    await fake.command(bad).then(
      () => {
        throw new Error(`"${bad}" was taken`)
      },
      (e) => {
        if (!String(e.message).includes(`ERR ${bad}`)) throw e
      },
    )
  }
  console.log('ok: the fake Google program takes its commands')
} catch (e) {
  failed = true
  console.error(`FAIL: ${e instanceof Error ? e.stack : e}`)
} finally {
  await fake.stop()
}
process.exit(failed ? 1 : 0)
