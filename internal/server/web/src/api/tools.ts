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

// spacemap.Node: "path" is absent for "Smaller items", "This Mac" and the
// remainder, "files" when 0, "children" when there are none.
export interface SpaceNode {
  name: string
  path?: string
  bytes: number
  files?: number
  kind: 'dir' | 'file' | 'rest' | 'other'
  children?: SpaceNode[]
}

// spacemap.Result
export interface SpaceMapResult {
  root: SpaceNode
  total: number
  used: number
  free: number
  measured: number
  scanned_at: number
  seconds: number
}

export interface SpaceMapSnapshot {
  scanning: boolean
  progress: { files: number; bytes: number; path: string }
  result: SpaceMapResult | null
  error: string
}

export interface DevToolSnapshot {
  scanning: boolean
  busy: boolean
  result: ToolResult | null
}

// startup.Item: "pid" is left out when 0, "locked" when empty.
export interface StartupItem {
  label: string
  plist: string
  program: string
  name: string
  scope: 'user' | 'global' | 'system'
  when: string
  running: boolean
  pid?: number
  enabled: boolean
  missing: boolean
  locked?: string
  admin: boolean
  modified: number
}

export interface StartupItems {
  items: StartupItem[] | null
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
