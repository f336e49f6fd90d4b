// Developer storage: scan, clean, project archives, auto-clean and the
// reinstall of cleaned folders.
import { getJson, LONG_TIMEOUT_MS, postJson, refreshQuery, SCAN_TIMEOUT_MS } from './request.ts'
import type { DriveNode } from './files.ts'
import type { RemovalResult } from './opaque.ts'

// devclean.Item: a build folder of a project ("artifact") or a tool cache.
export interface DevItem {
  path: string
  name: string
  kind: 'artifact' | 'cache' | string
  project: string
  project_path?: string
  rel_path?: string
  bytes: number
  last_used?: number
  rebuild: string
  warning?: string
}

export interface DevProject {
  name: string
  path: string
  root: string
  bytes: number
  artifact_bytes: number
  source_bytes: number
  last_used: number
  git: boolean
}

export interface DevScanResult {
  items: DevItem[]
  projects: DevProject[]
  total_bytes: number
  roots: string[] | null
  scanned_at: number
  duration_ms: number
}

export interface DevScanSnapshot {
  scanning: boolean
  cleaning: boolean
  result: DevScanResult | null
  error: string
}

// server.devJob: the archive or restore job.
export interface DevJob {
  active: boolean
  kind: 'archive' | 'restore' | ''
  project: string
  progress: number
  message: string
  error?: string
  bytes?: number
  // Entries the archive could not hold or the restore did not bring back.
  skipped?: SkippedEntry[]
  started_at: number
  finished_at?: number
}

export interface SkippedEntry {
  path: string
  reason: string
}

export interface DevAutoSettings {
  enabled: boolean
  days: number
  last_run: number
  last_freed: number
  last_count: number
  next_run: number
  running: boolean
}

export interface RebuildTask {
  id: number
  project: string
  rel_path: string
  cmd: string
  status: 'queued' | 'running' | 'ok' | 'error' | 'cancelled'
  error?: string
}

export interface RebuildJob {
  active: boolean
  tasks: RebuildTask[] | null
  current: number
  log: string[] | null
  started_at: number
  finished_at?: number
}

export interface DevHistoryItem {
  id: number
  path: string
  kind: string
  name: string
  project: string
  project_path: string
  rel_path: string
  bytes: number
  cleaned_at: number
  restored_at: number
  last_error?: string
  restore_cmd: string
  present: boolean
  can_run: boolean
}

export const devApi = {
  devScan: (refresh = false) => getJson<DevScanSnapshot>(`/api/dev/scan${refreshQuery(refresh)}`, SCAN_TIMEOUT_MS),
  devClean: (paths: string[]) => postJson<RemovalResult>('/api/dev/clean', { paths }, LONG_TIMEOUT_MS),
  devArchive: (projectPath: string) => postJson<DevJob>('/api/dev/archive', { project_path: projectPath }),
  devRestore: (inode: number) => postJson<DevJob>('/api/dev/restore', { inode }),
  devJob: () => getJson<DevJob>('/api/dev/job'),
  devArchives: () => getJson<DriveNode[]>('/api/dev/archives'),
  devHistory: () => getJson<{ items: DevHistoryItem[] | null; job: RebuildJob }>('/api/dev/history'),
  devRebuild: (ids: number[]) => postJson<RebuildJob>('/api/dev/rebuild', { ids }),
  devRebuildJob: () => getJson<RebuildJob>('/api/dev/rebuild/job'),
  devRebuildCancel: () => postJson<{ cancelled: boolean }>('/api/dev/rebuild/cancel'),
  devAuto: () => getJson<DevAutoSettings>('/api/dev/auto'),
  setDevAuto: (settings: { enabled?: boolean; days?: number }) =>
    postJson<DevAutoSettings>('/api/dev/auto', settings),
  runDevAuto: () => postJson<DevAutoSettings>('/api/dev/auto/run'),
}
