// The app cleaner: inventory, removal, caches, archives and leftovers.
import { getJson, postJson, refreshQuery } from './request.ts'
import type { DevJob } from './dev.ts'
import type { RemovalResult, ToolResult } from './opaque.ts'

export interface AppScanSnapshot {
  scanning: boolean
  busy?: boolean
  result: ToolResult | null
  error: string
}

export const appsApi = {
  appScan: (refresh = false) => getJson<AppScanSnapshot>(`/api/apps/scan${refreshQuery(refresh)}`),
  appRemove: (paths: string[], includeData: boolean) =>
    postJson<RemovalResult>('/api/apps/remove', { paths, include_data: includeData }),
  appCacheClean: (paths: string[]) => postJson<RemovalResult>('/api/apps/caches/clean', { paths }),
  appArchive: (path: string) => postJson<DevJob>('/api/apps/archive', { path }),
  leftoversRemove: (ids: string[]) => postJson<RemovalResult>('/api/apps/leftovers/remove', { ids }),
}
