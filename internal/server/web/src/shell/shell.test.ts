import { describe, expect, it } from 'vitest'
import type { DevJob, LiveEvent } from '../api/index.ts'
import { clearEndedOffload, INITIAL_LIVE, offloadFromJob, reduceEvent, type LiveState } from './event_reducer.ts'
import { applyRecovered, JobEventCounter } from './job_recovery.ts'
import { headers, pageFromLocation, subTabFromHash } from './pages.ts'
import { MAC_WORDS, NEUTRAL_WORDS } from '../lib/platform_words.ts'
import { addToast, syncToastText } from './toasts.ts'

const MiB = 1_048_576
const run = (events: LiveEvent[], from: LiveState = INITIAL_LIVE) => {
  let s = from
  const all = []
  for (const e of events) {
    const [n, fx] = reduceEvent(s, e)
    s = n
    all.push(...fx)
  }
  return { s, fx: all }
}
const batchStart: LiveEvent = { type: 'offload_batch', path: '/Users/a/big.mov', message: 'Offloading 1 of 3: big.mov', data: { active: true, current_index: 1, total_files: 3, file_name: 'big.mov', total_bytes: 30 * MiB } }

describe('routing', () => {
  it.each([
    ['', '?tab=setup', 'setup'],
    ['#dev/caches', '', 'dev'],
    ['#nonsense', '', 'overview'],
    ['#nonsense', '?tab=rules', 'rules'],
    ['#drive', '?tab=setup', 'drive'],
    ['', '?tab=nope', 'overview'],
  ])('hash %j and query %j open %s', (hash, search, page) => {
    expect(pageFromLocation(hash, search)).toBe(page)
  })
  it.each([
    ['#dev/caches', 'caches'],
    ['#dev/nope', 'build'],
    ['#dev', 'build'],
  ])('%s gives the sub-tab %s', (hash, tab) => {
    expect(subTabFromHash(hash, ['build', 'caches', 'docker'], 'build')).toBe(tab)
  })
})

describe('toasts', () => {
  it('a fifth toast pushes out the oldest', () => {
    let list = addToast([], 1, 'a', false)
    for (let i = 2; i <= 5; i++) list = addToast(list, i, String(i), i === 5)
    expect(list.map((t) => t.id)).toEqual([2, 3, 4, 5])
    expect(list.at(-1)?.kind).toBe('error')
  })
})

describe('reduceEvent', () => {
  it('caps an upload at 95 and lets a later stage move past it', () => {
    const { s } = run([batchStart, { type: 'upload', path: '/x', progress: 99, data: { speed_bps: 10 } }])
    expect(s.offloadProgress).toMatchObject({ fileProgress: 95, speedBps: 10 })
    const { s: s2 } = run([{ type: 'offload_stage', path: '/x', progress: 96, message: 'Linking' }], s)
    expect(s2.offloadProgress).toMatchObject({ fileProgress: 96, stageMessage: 'Linking' })
  })

  it.each([
    [10 * MiB, { kind: 'toast', message: 'Moved 3 files to the cloud, freed 10.0 MB', error: false }],
    [60 * MiB, { kind: 'celebrate', bytes: 60 * MiB, title: '3 files moved to the cloud', subtitle: 'freed on your computer. Open them any time; they download on demand.' }],
  ])('a batch that moved %s bytes', (bytes, effect) => {
    const { s, fx } = run([batchStart, { type: 'offload_batch', progress: 100, message: 'done', data: { active: false, offloaded: 3, completed_bytes: bytes, errors: ['a.iso: busy'] } }])
    expect(fx).toContainEqual(effect)
    expect(fx).toContainEqual({ kind: 'toast', message: '1 file(s) were skipped: a.iso: busy', error: true })
    expect(fx).toContainEqual({ kind: 'clearOffloadLater' })
    expect(s.offloadProgress).toMatchObject({ active: false, fileProgress: 100, completedBytes: bytes })
    expect(clearEndedOffload(s).offloadProgress).toBeNull()
    // a batch that started in the meantime stays
    expect(clearEndedOffload(run([batchStart], s).s).offloadProgress?.active).toBe(true)
  })

  // A cloud on this same disk: whatever the size, nothing counts as freed,
  // and the daemon's own reason is what the page says.
  const SAME_DISK = 'the simulated cloud is on this disk; moving files there frees nothing'
  it.each([
    ['a small batch', { type: 'offload_batch', progress: 100, message: 'done', data: { active: false, offloaded: 3, completed_bytes: 10 * MiB } }, 'Moved 3 files to the cloud. The simulated cloud is on this disk; moving files there frees nothing.'],
    ['a large batch', { type: 'offload_batch', progress: 100, message: 'done', data: { active: false, offloaded: 3, completed_bytes: 600 * MiB } }, 'Moved 3 files to the cloud. The simulated cloud is on this disk; moving files there frees nothing.'],
    ['an archive', { type: 'dev_job', data: { active: false, kind: 'archive', project: 'app', bytes: 600 * MiB, message: 'Archived' } }, 'app archived to the cloud. The simulated cloud is on this disk; moving files there frees nothing.'],
  ] as Array<[string, LiveEvent, string]>)('%s moved to a cloud on this disk frees nothing', (_, ev, text) => {
    const [, fx] = reduceEvent(INITIAL_LIVE, ev, NEUTRAL_WORDS, SAME_DISK)
    expect(fx).toContainEqual({ kind: 'toast', message: text, error: false })
    expect(fx.some((e) => e.kind === 'celebrate')).toBe(false)
  })

  it('names the computer in the platform\'s words', () => {
    const done: LiveEvent = { type: 'offload_batch', progress: 100, message: 'done', data: { active: false, offloaded: 3, completed_bytes: 60 * MiB } }
    const [, fx] = reduceEvent(INITIAL_LIVE, done, MAC_WORDS)
    expect(fx).toContainEqual(expect.objectContaining({ kind: 'celebrate', subtitle: 'freed on your Mac. Open them any time; they download on demand.' }))
    expect(headers(MAC_WORDS).overview.subtitle).toBe('How your Mac’s storage is used, and the quickest ways to get space back.')
    expect(headers(NEUTRAL_WORDS).overview.subtitle).toBe('How your computer’s storage is used, and the quickest ways to get space back.')
    expect(headers(NEUTRAL_WORDS).setup.subtitle).toBe('Connect your cloud storage and mount the drive in your file manager.')
  })

  it('keeps one live entry per path and type, and at most 20', () => {
    const { s } = run([
      { type: 'upload', path: '/a', progress: 10 },
      { type: 'upload', path: '/a', progress: 50 },
      ...Array.from({ length: 20 }, (_, i): LiveEvent => ({ type: 'hydrate', path: `/f${i}` })),
    ])
    expect(s.liveEvents).toHaveLength(20)
    expect(s.liveEvents.some((e) => e.path === '/a')).toBe(false)
    expect(run([{ type: 'upload', path: '/a', progress: 10 }, { type: 'upload', path: '/a', progress: 50 }]).s.liveEvents).toHaveLength(1)
  })

  it.each([
    [{ type: 'evict', path: '/a' }, true],
    [{ type: 'mount', message: 'Mounted' }, true],
    [{ type: 'hydrate', path: '/a', progress: 100 }, true],
    [{ type: 'hydrate', path: '/a', progress: 99 }, false],
  ] as Array<[LiveEvent, boolean]>)('%j reloads status, files and activity: %s', (ev, reloads) => {
    const { fx } = run([ev])
    expect(fx.some((f) => f.kind === 'reload' && f.what.join() === 'status,files,activity')).toBe(reloads)
  })

  it.each([
    ['connected', { type: 'connected', message: 'Live stream connected' }, 0, 0],
    ['a scan', { type: 'dev_scan', message: 'done' }, 1, 0],
    ['dev_job without data', { type: 'dev_job' }, 0, 0],
  ] as Array<[string, LiveEvent, number, number]>)('%s: tick +%i, live +%i', (_w, ev, tick, liveCount) => {
    const { s } = run([ev])
    expect(s.refreshTick).toBe(tick)
    expect(s.liveEvents).toHaveLength(liveCount)
  })

  it('celebrates an auto-clean that freed bytes, toasts one that failed', () => {
    const freed = run([{ type: 'dev_auto', message: 'x', data: { running: false, freed: 5 * MiB, projects: 1 } }])
    expect(freed.fx[0]).toMatchObject({ kind: 'celebrate', title: 'Auto-cleanup tidied 1 idle project' })
    const failed = run([{ type: 'dev_auto', message: 'Auto-cleanup failed: disk', data: { running: false, error: 'disk' } }])
    expect(failed.fx).toEqual([{ kind: 'toast', message: 'Auto-cleanup failed: disk', error: true }])
  })

  it('reports a reinstall once, when it ends', () => {
    const job = (active: boolean) => ({ active, current: 0, log: null, started_at: 1, tasks: [
      { id: 1, project: 'p', rel_path: 'node_modules', cmd: 'npm ci', status: active ? 'running' : 'ok' },
      { id: 2, project: 'q', rel_path: 'target', cmd: 'cargo build', status: active ? 'queued' : 'error', error: 'exit status 1' },
    ] })
    const { s, fx } = run([{ type: 'dev_rebuild', data: job(true) }, { type: 'dev_rebuild', data: job(false) }, { type: 'dev_rebuild', data: job(false) }] as LiveEvent[])
    expect(fx.filter((f) => f.kind === 'toast')).toEqual([
      { kind: 'toast', message: 'Reinstalled 1 folder', error: false },
      { kind: 'toast', message: 'q / target: exit status 1', error: true },
    ])
    expect(s.refreshTick).toBe(1)
  })
})

describe('sync now', () => {
  it.each([
    [{ uploaded: 0, synced: 0 }, 'Everything is up to date'],
    [{ uploaded: 3, synced: 0 }, 'Synced — 3 uploaded, 0 remote changes'],
    [{ uploaded: 0, synced: 2 }, 'Synced — 0 uploaded, 2 remote changes'],
  ])('%j says %j', (r, text) => {
    expect(syncToastText(r)).toBe(text)
  })
})

describe('recovering jobs after a reload', () => {
  const running = { active: true, current_index: 5, total_files: 5, file_name: 'last.iso', total_bytes: 30 * MiB }
  const ended: LiveEvent = { type: 'offload_batch', progress: 100, message: 'done', data: { active: false, offloaded: 5, completed_bytes: 30 * MiB } }
  it.each([
    ['no event came meanwhile', [] as LiveEvent[], true],
    ['only upload progress came', [{ type: 'upload', path: '/x', progress: 40 }] as LiveEvent[], true],
    ['the batch ended meanwhile', [batchStart, ended], false],
  ])('a running batch in the answer when %s is taken: %s', (_, meanwhile, taken) => {
    const counter = new JobEventCounter()
    counter.note('offload_batch')
    const newerSeen = counter.mark()
    let s = INITIAL_LIVE
    for (const ev of meanwhile) {
      counter.note(ev.type)
      s = reduceEvent(s, ev)[0]
    }
    const after = applyRecovered(s, { offload: offloadFromJob(running) }, newerSeen)
    expect(after.offloadProgress?.active ?? false).toBe(taken)
    if (!taken) expect(after.offloadProgress).toMatchObject({ active: false, fileProgress: 100 })
  })

  it.each([
    ['a fresh page', [] as LiveEvent[], null],
    ['a page that saw the batch run', [batchStart], false],
  ])('an ended batch in the answer, on %s, leaves the card %s', (_, before, active) => {
    const counter = new JobEventCounter()
    let s = INITIAL_LIVE
    for (const ev of before) {
      counter.note(ev.type)
      s = reduceEvent(s, ev)[0]
    }
    const after = applyRecovered(s, { offload: offloadFromJob({ ...running, active: false }) }, counter.mark())
    expect(after.offloadProgress === null ? null : after.offloadProgress.active).toBe(active)
  })

  it('an overtaken answer keeps the other jobs it brings', () => {
    const counter = new JobEventCounter()
    const newerSeen = counter.mark()
    counter.note('offload_batch')
    const devJob = { active: true, kind: 'archive', project: 'p', message: '' } as unknown as DevJob
    const after = applyRecovered(INITIAL_LIVE, { offload: offloadFromJob(running), devJob }, newerSeen)
    expect(after.offloadProgress).toBeNull()
    expect(after.devJob).toBe(devJob)
  })
})
