// Duplicates, space map, reveal, Docker and Xcode, clean-up progress and
// background launch items.
import { getJson, LONG_TIMEOUT_MS, postJson, refreshQuery, SCAN_TIMEOUT_MS, seconds } from './request.ts'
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
  // What the run answered, once it is over (null before): read generically,
  // since each cleaner adds its own fields to the shared ones.
  result: ToolResult | null
}

// dupes.File: a local copy, or with `cloud` a copy inside the drive.
export interface DupeFile {
  path: string
  name: string
  folder: string
  modified: number
  cloud?: boolean
}

// dupes.Group: identical files, local copies in keep order first.
export interface DupeGroup {
  id: string
  bytes: number
  kind: string
  files: DupeFile[]
  keep: string
  wasted: number
  in_drive: boolean
}

export interface DupesResult {
  groups: DupeGroup[]
  wasted: number
  in_drive: number
  scanned: number
  // Folders below the roots that could not be read; their files are missing.
  unreadable_folders: number
  roots: string[] | null
  scanned_at: number
}

export interface DupesReport {
  freed_bytes: number
  removed: number
  done: string[] | null
  errors: string[] | null
}

export interface DupesSnapshot {
  scanning: boolean
  busy: boolean
  progress: { phase: string; done: number; total: number }
  result: DupesResult | null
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
  // What the walk could not measure: it is part of the remainder.
  unreadable_folders: number
  mounts_skipped: number
  scanned_at: number
  seconds: number
}

export interface SpaceMapSnapshot {
  scanning: boolean
  progress: { files: number; bytes: number; path: string }
  result: SpaceMapResult | null
  error: string
}

// devtools report: what Docker or Xcode can give back, by category.
export interface DevToolItem {
  id: string
  name: string
  detail?: string
  bytes: number
  modified?: number
  selected: boolean
  blocked?: string
}

export interface DevToolCategory {
  id: string
  title: string
  description: string
  review: boolean
  selected: boolean
  bytes: number
  count: number
  items: DevToolItem[]
  note?: string
}

export interface DevToolReport {
  tool: string
  available: boolean
  reason?: string
  engine?: string
  categories: DevToolCategory[]
  total: number
  note?: string
  scanned_at: number
}

export interface DevToolCleanResult {
  freed_bytes: number
  removed: number
  errors: string[]
}

export interface DevToolSnapshot {
  scanning: boolean
  busy: boolean
  result: DevToolReport | null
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
  dupesScan: (refresh = false) => getJson<DupesSnapshot>(`/api/dupes/scan${refreshQuery(refresh)}`, SCAN_TIMEOUT_MS),
  dupesRemove: (paths: string[]) => postJson<DupesReport>('/api/dupes/remove', { paths }, LONG_TIMEOUT_MS),
  spaceMap: (refresh = false) => getJson<SpaceMapSnapshot>(`/api/spacemap${refreshQuery(refresh)}`, SCAN_TIMEOUT_MS),
  reveal: (path: string, cloud = false) => postJson<{ revealed: boolean }>('/api/reveal', { path, cloud }),
  devTool: (tool: DevToolName, refresh = false) => getJson<DevToolSnapshot>(`${toolPath(tool)}${refreshQuery(refresh)}`, SCAN_TIMEOUT_MS),
  devToolClean: (tool: DevToolName, ids: string[]) =>
    postJson<DevToolCleanResult>(`${toolPath(tool)}/clean`, { ids }, seconds(1200)),
  cleanProgress: (kind: CleanKind) =>
    getJson<CleanSnapshot>(`/api/clean/progress?kind=${encodeURIComponent(kind)}`, seconds(4)),
  startup: () => getJson<StartupItems>('/api/startup'),
  startupSettings: () => postJson<{ opened: boolean }>('/api/startup'),
  startupToggle: (plist: string, enable: boolean) =>
    postJson<StartupItems>('/api/startup/toggle', { plist, enable }, seconds(120)),
  startupRemove: (plist: string) => postJson<StartupItems>('/api/startup/remove', { plist }, seconds(120)),
}
