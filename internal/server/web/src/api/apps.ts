// The app cleaner: inventory, removal, caches, archives and leftovers.
import { getJson, LONG_TIMEOUT_MS, postJson, refreshQuery, SCAN_TIMEOUT_MS } from './request.ts'
import type { DevJob } from './dev.ts'
import type { RemovalResult } from './opaque.ts'

// appclean.App
export interface AppRecord {
  name: string
  path: string
  bundle_id: string
  version?: string
  bytes: number
  data_bytes: number
  data_paths?: string[]
  last_used: number
  installed: number
  app_store: boolean
  running: boolean
  needs_admin: boolean
  blocked?: string
}

// appclean.Cache
export interface AppCache {
  path: string
  name: string
  label: string
  bytes: number
  last_used: number
  warning?: string
}

// appclean.Leftover and its items
export interface LeftoverItem {
  path: string
  kind: string
  bytes: number
}

export interface Leftover {
  id: string
  name: string
  bundles: string[]
  bytes: number
  modified: number
  items: LeftoverItem[]
}

export interface AppScanResult {
  apps: AppRecord[]
  caches: AppCache[]
  app_bytes: number
  cache_bytes: number
  leftovers: Leftover[]
  leftover_bytes: number
  scanned_at: number
}

export interface AppScanSnapshot {
  scanning: boolean
  busy?: boolean
  result: AppScanResult | null
  error: string
}

export const appsApi = {
  appScan: (refresh = false) => getJson<AppScanSnapshot>(`/api/apps/scan${refreshQuery(refresh)}`, SCAN_TIMEOUT_MS),
  appRemove: (paths: string[], includeData: boolean) =>
    postJson<RemovalResult>('/api/apps/remove', { paths, include_data: includeData }, LONG_TIMEOUT_MS),
  appCacheClean: (paths: string[]) => postJson<RemovalResult>('/api/apps/caches/clean', { paths }, LONG_TIMEOUT_MS),
  appArchive: (path: string) => postJson<DevJob>('/api/apps/archive', { path }),
  leftoversRemove: (ids: string[]) => postJson<RemovalResult>('/api/apps/leftovers/remove', { ids }, LONG_TIMEOUT_MS),
}
