// Duplicates, space map, reveal, Docker and Xcode, clean-up progress and
// background launch items.
import { getJson, postJson, refreshQuery, seconds } from './request.ts'
import type { ToolResult } from './opaque.ts'

export type CleanKind = 'apps' | 'dev' | 'system' | 'docker' | 'xcode'
export type DevToolName = 'docker' | 'xcode'

// devclean.JobSnapshot
export interface CleanSnapshot {
  active: boolean
  title: string
  current: string
  done: number
  total: number
  bytes_done: number
  bytes_total: number
  started_at: number
}

export interface DupesSnapshot {
  scanning: boolean
  busy: boolean
  progress: { phase: string; done: number; total: number }
  result: ToolResult | null
  error: string
}

export interface SpaceMapSnapshot {
  scanning: boolean
  progress: { files: number; bytes: number; path: string }
  result: ToolResult | null
  error: string
}

export interface DevToolSnapshot {
  scanning: boolean
  busy: boolean
  result: ToolResult | null
}

export interface StartupItems {
  items: ToolResult[] | null
}

const toolPath = (tool: DevToolName) => `/api/devtools/${encodeURIComponent(tool)}`

export const toolsApi = {
  dupesScan: (refresh = false) => getJson<DupesSnapshot>(`/api/dupes/scan${refreshQuery(refresh)}`),
  dupesRemove: (paths: string[]) => postJson<ToolResult>('/api/dupes/remove', { paths }),
  spaceMap: (refresh = false) => getJson<SpaceMapSnapshot>(`/api/spacemap${refreshQuery(refresh)}`),
  reveal: (path: string, cloud = false) => postJson<{ revealed: boolean }>('/api/reveal', { path, cloud }),
  devTool: (tool: DevToolName, refresh = false) => getJson<DevToolSnapshot>(`${toolPath(tool)}${refreshQuery(refresh)}`),
  devToolClean: (tool: DevToolName, ids: string[]) =>
    postJson<ToolResult>(`${toolPath(tool)}/clean`, { ids }, seconds(1200)),
  cleanProgress: (kind: CleanKind) =>
    getJson<CleanSnapshot>(`/api/clean/progress?kind=${encodeURIComponent(kind)}`, seconds(4)),
  startup: () => getJson<StartupItems>('/api/startup'),
  startupSettings: () => postJson<{ opened: boolean }>('/api/startup'),
  startupToggle: (plist: string, enable: boolean) =>
    postJson<StartupItems>('/api/startup/toggle', { plist, enable }, seconds(120)),
  startupRemove: (plist: string) => postJson<StartupItems>('/api/startup/remove', { plist }, seconds(120)),
}
