// Every method of `api`: the request it sends and its time-out.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { api, type Api, type AutopilotSettings } from './index.ts'

const JSON_TYPE = 'application/json'
const rule = { enabled: true, days: 30 }
const apSettings: AutopilotSettings = {
  screenshots: rule,
  downloads: rule,
  installers: rule,
  low_space: rule,
  last_run: 0,
  last_moved: 0,
  last_deleted: 0,
}

type Row = [name: keyof Api, call: (a: Api) => Promise<unknown>, method: string, url: string, body?: unknown, timeoutS?: number]

const rows: Row[] = [
  ['getStatus', (a) => a.getStatus(), 'GET', '/api/status', undefined, 8],
  ['insights', (a) => a.insights(), 'GET', '/api/insights'],
  ['listFiles', (a) => a.listFiles('/My Docs', ''), 'GET', '/api/files?path=%2FMy%20Docs&limit=200'],
  ['listFiles', (a) => a.listFiles('/x', '  a&b  '), 'GET', '/api/files?q=a%26b'],
  ['listFiles', (a) => a.listFiles('', '   '), 'GET', '/api/files?path=%2F&limit=200'],
  ['listFiles', (a) => a.listFiles({ path: '/deep', inode: 42 }, '', 'f6162'), 'GET', '/api/files?inode=42&limit=200&cursor=f6162'],
  ['mkdir', (a) => a.mkdir('/', 'New'), 'POST', '/api/files/mkdir', { parent_path: '/', name: 'New' }],
  ['seedDemo', (a) => a.seedDemo(), 'POST', '/api/files/demo-seed'],
  ['evictFile', (a) => a.evictFile(7), 'POST', '/api/files/7/evict', undefined, 600],
  ['hydrateFile', (a) => a.hydrateFile(7), 'POST', '/api/files/7/hydrate', undefined, 600],
  ['pinFile', (a) => a.pinFile(7, true), 'POST', '/api/files/7/pin', { pinned: true }],
  ['deleteFile', (a) => a.deleteFile(7), 'DELETE', '/api/files/7'],
  ['restoreMacFile', (a) => a.restoreMacFile(7), 'POST', '/api/files/7/restore', undefined, 600],
  ['syncNow', (a) => a.syncNow(), 'POST', '/api/actions/sync', undefined, 600],
  ['evictNow', (a) => a.evictNow(), 'POST', '/api/actions/evict', { force_all: false }, 600],
  ['evictNow', (a) => a.evictNow(true), 'POST', '/api/actions/evict', { force_all: true }, 600],
  ['scanMacFolders', (a) => a.scanMacFolders(), 'GET', '/api/mac/scan?stale_only=false', undefined, 120],
  ['scanMacFolders', (a) => a.scanMacFolders(true), 'GET', '/api/mac/scan?stale_only=true', undefined, 120],
  ['offloadMacFiles', (a) => a.offloadMacFiles(['/a']), 'POST', '/api/mac/offload', { paths: ['/a'], max_files: 10 }],
  ['offloadStatus', (a) => a.offloadStatus(), 'GET', '/api/mac/offload/status'],
  ['devScan', (a) => a.devScan(), 'GET', '/api/dev/scan', undefined, 120],
  ['devScan', (a) => a.devScan(true), 'GET', '/api/dev/scan?refresh=1', undefined, 120],
  ['devClean', (a) => a.devClean(['/p/node_modules']), 'POST', '/api/dev/clean', { paths: ['/p/node_modules'] }, 600],
  ['devArchive', (a) => a.devArchive('/p'), 'POST', '/api/dev/archive', { project_path: '/p' }],
  ['devRestore', (a) => a.devRestore(9), 'POST', '/api/dev/restore', { inode: 9 }],
  ['devJob', (a) => a.devJob(), 'GET', '/api/dev/job'],
  ['devArchives', (a) => a.devArchives(), 'GET', '/api/dev/archives'],
  ['devHistory', (a) => a.devHistory(), 'GET', '/api/dev/history'],
  ['devRebuild', (a) => a.devRebuild([1, 2]), 'POST', '/api/dev/rebuild', { ids: [1, 2] }],
  ['devRebuildJob', (a) => a.devRebuildJob(), 'GET', '/api/dev/rebuild/job'],
  ['devRebuildCancel', (a) => a.devRebuildCancel(), 'POST', '/api/dev/rebuild/cancel'],
  ['devAuto', (a) => a.devAuto(), 'GET', '/api/dev/auto'],
  ['setDevAuto', (a) => a.setDevAuto({ enabled: true, days: 60 }), 'POST', '/api/dev/auto', { enabled: true, days: 60 }],
  ['runDevAuto', (a) => a.runDevAuto(), 'POST', '/api/dev/auto/run'],
  ['devTool', (a) => a.devTool('docker'), 'GET', '/api/devtools/docker', undefined, 120],
  ['devTool', (a) => a.devTool('xcode', true), 'GET', '/api/devtools/xcode?refresh=1', undefined, 120],
  ['devToolClean', (a) => a.devToolClean('docker', ['images']), 'POST', '/api/devtools/docker/clean', { ids: ['images'] }, 1200],
  ['cleanProgress', (a) => a.cleanProgress('dev'), 'GET', '/api/clean/progress?kind=dev', undefined, 4],
  ['systemScan', (a) => a.systemScan(true), 'GET', '/api/system/scan?refresh=1', undefined, 120],
  ['systemClean', (a) => a.systemClean(['logs'], ['/x']), 'POST', '/api/system/clean', { categories: ['logs'], exclude: ['/x'] }, 600],
  ['systemPermission', (a) => a.systemPermission('mail', { allow: true }), 'POST', '/api/system/permission', { id: 'mail', allow: true }, 120],
  ['systemAuto', (a) => a.systemAuto(), 'GET', '/api/system/auto'],
  ['systemAuto', (a) => a.systemAuto(false), 'POST', '/api/system/auto', { enabled: false }],
  ['dupesScan', (a) => a.dupesScan(), 'GET', '/api/dupes/scan', undefined, 120],
  ['dupesRemove', (a) => a.dupesRemove(['/d']), 'POST', '/api/dupes/remove', { paths: ['/d'] }, 600],
  ['spaceMap', (a) => a.spaceMap(true), 'GET', '/api/spacemap?refresh=1', undefined, 120],
  ['reveal', (a) => a.reveal('/r'), 'POST', '/api/reveal', { path: '/r', cloud: false }],
  ['appScan', (a) => a.appScan(), 'GET', '/api/apps/scan', undefined, 120],
  ['appRemove', (a) => a.appRemove(['/A.app'], true), 'POST', '/api/apps/remove', { paths: ['/A.app'], include_data: true }, 600],
  ['appCacheClean', (a) => a.appCacheClean(['/c']), 'POST', '/api/apps/caches/clean', { paths: ['/c'] }, 600],
  ['appArchive', (a) => a.appArchive('/A.app'), 'POST', '/api/apps/archive', { path: '/A.app' }],
  ['leftoversRemove', (a) => a.leftoversRemove(['l1']), 'POST', '/api/apps/leftovers/remove', { ids: ['l1'] }, 600],
  ['startup', (a) => a.startup(), 'GET', '/api/startup'],
  ['startupSettings', (a) => a.startupSettings(), 'POST', '/api/startup'],
  ['startupToggle', (a) => a.startupToggle('/p.plist', false), 'POST', '/api/startup/toggle', { plist: '/p.plist', enable: false }, 120],
  ['startupRemove', (a) => a.startupRemove('/p.plist'), 'POST', '/api/startup/remove', { plist: '/p.plist' }, 120],
  ['autopilot', (a) => a.autopilot(), 'GET', '/api/autopilot'],
  ['autopilot', (a) => a.autopilot(apSettings), 'POST', '/api/autopilot', apSettings],
  ['autopilotRun', (a) => a.autopilotRun(), 'POST', '/api/autopilot/run', undefined, 120],
  ['deleted', (a) => a.deleted(), 'GET', '/api/deleted'],
  ['deletedRestore', (a) => a.deletedRestore([5, 6]), 'POST', '/api/deleted/restore', { ids: [5, 6] }, 120],
  ['deletedPurge', (a) => a.deletedPurge([5]), 'POST', '/api/deleted/purge', { ids: [5] }, 120],
  ['shareLink', (a) => a.shareLink('/f', false), 'POST', '/api/share', { path: '/f', anyone: false }, 30],
  ['mount', (a) => a.mount(), 'POST', '/api/mount', undefined, 45],
  ['unmount', (a) => a.unmount(), 'POST', '/api/unmount', undefined, 30],
  ['openFinder', (a) => a.openFinder(), 'POST', '/api/open-finder'],
  ['getActivity', (a) => a.getActivity(), 'GET', '/api/activity'],
  ['updateSettings', (a) => a.updateSettings({ stale_days: 7 }), 'PUT', '/api/settings', { stale_days: 7 }],
  ['setLaunchd', (a) => a.setLaunchd(true), 'POST', '/api/launchd', { enabled: true }],
  ['quickConnectGoogle', (a) => a.quickConnectGoogle('id', 'sec'), 'POST', '/api/oauth/quick-connect', { client_id: 'id', client_secret: 'sec' }],
  ['autoDetectGoogle', (a) => a.autoDetectGoogle(), 'POST', '/api/oauth/auto-detect'],
  ['testGoogleConnection', (a) => a.testGoogleConnection(), 'POST', '/api/oauth/test'],
  ['startOAuth', (a) => a.startOAuth(), 'GET', '/api/oauth/start'],
  ['disconnectOAuth', (a) => a.disconnectOAuth(), 'POST', '/api/oauth/disconnect'],
  ['disconnectOAuth', (a) => a.disconnectOAuth(true), 'POST', '/api/oauth/disconnect', { force: true }],
  ['useBuiltInGoogle', (a) => a.useBuiltInGoogle(), 'POST', '/api/oauth/use-builtin'],
  ['switchProvider', (a) => a.switchProvider('gdrive'), 'POST', '/api/provider', { mode: 'gdrive' }],
]

function stub() {
  const fetch = vi.fn((_url: string, _init?: RequestInit) => Promise.resolve(new Response('{}')))
  vi.stubGlobal('fetch', fetch)
  const timeouts = vi.spyOn(globalThis, 'setTimeout')
  return { fetch, timeouts }
}

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('api', () => {
  it.each(rows)('%s sends the right request', async (_name, call, method, url, body, timeoutS) => {
    const { fetch, timeouts } = stub()
    await call(api)
    expect(fetch).toHaveBeenCalledTimes(1)
    const [sentUrl, init = {}] = fetch.mock.calls[0]
    expect(sentUrl).toBe(url)
    expect(init.method ?? 'GET').toBe(method)
    expect(init.credentials).toBeUndefined()
    if (body === undefined) {
      expect(init.body).toBeUndefined()
    } else {
      expect(new Headers(init.headers).get('Content-Type')).toBe(JSON_TYPE)
      expect(JSON.parse(String(init.body))).toEqual(body)
    }
    const delays = timeouts.mock.calls.map((c) => c[1])
    expect(delays).toEqual([(timeoutS ?? 30) * 1000])
  })

  it('covers every method', () => {
    const tested = new Set(rows.map((r) => r[0]))
    const untested = Object.keys(api).filter((k) => !tested.has(k as keyof Api) && !['uploadFiles', 'uploadCredentials'].includes(k))
    expect(untested).toEqual([])
    expect(Object.keys(api)).toHaveLength(69)
  })

  it('uploads as a multipart form and leaves its Content-Type to the browser', async () => {
    const { fetch } = stub()
    const files = [new File(['a'], 'a.txt'), new File(['bb'], 'b.txt')]
    await api.uploadFiles('', files)
    const [url, init = {}] = fetch.mock.calls[0]
    expect(url).toBe('/api/files/upload')
    expect(init.method).toBe('POST')
    expect(new Headers(init.headers).has('Content-Type')).toBe(false)
    const form = init.body as FormData
    expect([...form.keys()]).toEqual(['parent_path', 'files', 'files'])
    expect(form.get('parent_path')).toBe('/')
    expect(form.getAll('files').map((f) => (f as File).name)).toEqual(['a.txt', 'b.txt'])
  })

  it('sends a client file as its own text', async () => {
    const { fetch } = stub()
    const text = '{"installed":{"client_id":"x"}}\n'
    await api.uploadCredentials(text)
    const [url, init = {}] = fetch.mock.calls[0]
    expect(url).toBe('/api/oauth/credentials')
    expect(init.body).toBe(text)
    expect(new Headers(init.headers).get('Content-Type')).toBe(JSON_TYPE)
  })
})
