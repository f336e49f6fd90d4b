// The keys the dashboard reads from each GET answer, next to the types they
// come from: the compiler holds each list to its type, and a test against
// the real daemon holds each answer to its list. A page that starts
// reading another key adds it here.
import type { AppScanResult, AppScanSnapshot } from './apps.ts'
import type { Autopilot } from './autopilot.ts'
import type { DeletedFile } from './deleted.ts'
import type { DevAutoSettings, DevHistoryItem, DevJob, DevScanResult, DevScanSnapshot, RebuildJob } from './dev.ts'
import type { DriveNode, FileListing } from './files.ts'
import type { Insights } from './insights.ts'
import type { MacCandidate, MacFolderSummary, MacScanResult, OffloadJob } from './offload.ts'
import type { ActivityEntry, Settings } from './setup.ts'
import type { DiskUsage, MountStatus, PendingCloudOp, PlatformWords, Status, StorageStats } from './status.ts'
import type { JunkResult, SystemAutoSettings, SystemScanSnapshot } from './system.ts'
import type { CleanSnapshot, DevToolReport, DevToolSnapshot, DupesResult, DupesSnapshot, StartupItem, StartupItems } from './tools.ts'

// The keys of T that are always present (optional ones may be left out).
type Required<T> = { [K in keyof T]-?: undefined extends T[K] ? never : K }[keyof T] & string
const keysOf =
  <T>() =>
  <const K extends readonly Required<T>[]>(k: K): readonly string[] =>
    k

export interface RouteContract {
  path: string
  // Keys of the answer, an object (absent for a list answer).
  keys?: readonly string[]
  // Keys of each element of a list: the answer itself, or one of its keys.
  each?: { in?: string; keys: readonly string[] }
  // Keys of nested objects, checked when the object is not null.
  nested?: Record<string, readonly string[]>
}

const node = keysOf<DriveNode>()([
  'inode', 'parent_id', 'name', 'path', 'is_dir', 'size', 'mode', 'mtime', 'atime', 'state', 'gdrive_id', 'md5_hash', 'local_blob', 'pinned', 'origin_path',
])

export const GET_CONTRACT: readonly RouteContract[] = [
  {
    path: '/api/status',
    keys: keysOf<Status>()([
      'stats', 'dev_freed_bytes', 'disk', 'mount', 'quota', 'quota_error', 'provider_mode', 'active_provider', 'gdrive_has_creds',
      'gdrive_builtin', 'gdrive_custom', 'gdrive_connected', 'gdrive_email', 'gdrive_needs_reconnect', 'gdrive_pending_ops',
      'gdrive_pending', 'launchd_installed', 'auto_moves_off', 'config', 'platform', 'provider_name', 'can_share',
    ]),
    each: { in: 'gdrive_pending', keys: keysOf<PendingCloudOp>()(['op', 'path', 'attempts', 'last_error']) },
    nested: {
      stats: keysOf<StorageStats>()([
        'total_files', 'total_dirs', 'dirty_files', 'synced_files', 'cloud_only_files', 'local_cache_bytes', 'cloud_only_bytes',
        'total_virtual_bytes', 'saved_disk_bytes', 'pending_ops',
      ]),
      disk: keysOf<DiskUsage>()(['total_bytes', 'free_bytes', 'used_bytes', 'free_percent']),
      platform: keysOf<PlatformWords>()(['disk', 'computer', 'file_manager', 'home_folders', 'system']),
      mount: keysOf<MountStatus>()(['fuse_t_installed', 'fuse_t_built', 'mounted', 'mounting', 'mount_path']),
      config: keysOf<Settings>()([
        'mount_path', 'cache_dir', 'listen_addr', 'stale_days', 'cache_cap_gb', 'min_free_disk_percent', 'debounce_seconds',
        'evict_interval_mins', 'changes_poll_mins', 'block_spotlight', 'block_quicklook', 'auto_mount_on_start', 'provider_mode',
        'gdrive_root_folder', 'watched_folders', 'exclude_patterns', 'min_offload_size_mb', 'auto_offload_mac_folders',
      ]),
    },
  },
  { path: '/api/activity', each: { keys: keysOf<ActivityEntry>()(['id', 'event_type', 'path', 'message', 'bytes', 'created_at']) } },
  { path: '/api/files?path=%2F', keys: keysOf<FileListing>()(['path', 'nodes']).concat(['next_cursor']), each: { in: 'nodes', keys: node } },
  {
    path: '/api/deleted',
    keys: ['files', 'total_bytes', 'keep_days'],
    each: { in: 'files', keys: keysOf<DeletedFile>()(['id', 'path', 'name', 'size', 'mtime', 'deleted_at', 'in_cloud']) },
  },
  {
    path: '/api/mac/offload/status',
    keys: keysOf<OffloadJob>()([
      'active', 'current_index', 'total_files', 'file_name', 'file_path', 'file_bytes', 'file_progress', 'completed_bytes', 'total_bytes',
      'speed_bps', 'eta_seconds', 'stage_message', 'offloaded', 'started_at',
    ]),
  },
  {
    path: '/api/mac/scan?stale_only=false',
    keys: keysOf<MacScanResult>()([
      'candidates', 'total_count', 'total_bytes', 'skipped_excluded', 'skipped_small', 'skipped_icloud', 'folders', 'scanned_at',
    ]),
    each: { in: 'candidates', keys: keysOf<MacCandidate>()(['path', 'rel_path', 'folder_name', 'name', 'size', 'atime', 'mtime', 'age_days']) },
  },
  { path: '/api/mac/scan?stale_only=true', each: { in: 'folders', keys: keysOf<MacFolderSummary>()(['path', 'name', 'files', 'bytes']) } },
  {
    path: '/api/dev/scan',
    keys: keysOf<DevScanSnapshot>()(['scanning', 'cleaning', 'result', 'error']),
    nested: { result: keysOf<DevScanResult>()(['items', 'projects', 'total_bytes', 'roots', 'scanned_at']) },
  },
  { path: '/api/dev/job', keys: keysOf<DevJob>()(['active', 'kind', 'project', 'progress', 'message', 'started_at']) },
  { path: '/api/dev/archives', each: { keys: node } },
  {
    path: '/api/dev/history',
    keys: ['items', 'job'],
    each: {
      in: 'items',
      keys: keysOf<DevHistoryItem>()([
        'id', 'path', 'kind', 'name', 'project', 'project_path', 'rel_path', 'bytes', 'cleaned_at', 'restored_at', 'restore_cmd', 'present', 'can_run',
      ]),
    },
  },
  { path: '/api/dev/rebuild/job', keys: keysOf<RebuildJob>()(['active', 'tasks', 'current', 'log', 'started_at']) },
  { path: '/api/dev/auto', keys: keysOf<DevAutoSettings>()(['enabled', 'days', 'last_run', 'last_freed', 'last_count', 'next_run', 'running']) },
  { path: '/api/insights', keys: keysOf<Insights>()(['snapshots', 'freed_by_day', 'forecast']) },
  {
    path: '/api/dupes/scan',
    keys: keysOf<DupesSnapshot>()(['scanning', 'busy', 'progress', 'result', 'error']),
    nested: { result: keysOf<DupesResult>()(['groups', 'wasted', 'in_drive', 'scanned', 'unreadable_folders', 'roots', 'scanned_at']) },
  },
  ...(['docker', 'xcode'] as const).map((tool) => ({
    path: `/api/devtools/${tool}`,
    keys: keysOf<DevToolSnapshot>()(['scanning', 'busy', 'result']),
    nested: { result: keysOf<DevToolReport>()(['tool', 'available', 'categories', 'total', 'scanned_at']) },
  })),
  {
    path: '/api/clean/progress?kind=dev',
    keys: keysOf<CleanSnapshot>()(['active', 'title', 'current', 'done', 'total', 'bytes_done', 'bytes_total', 'started_at', 'result']),
  },
  {
    path: '/api/startup',
    keys: keysOf<StartupItems>()(['items']),
    each: {
      in: 'items',
      keys: keysOf<StartupItem>()(['label', 'plist', 'program', 'name', 'scope', 'when', 'running', 'enabled', 'missing', 'admin', 'modified']),
    },
  },
  {
    path: '/api/system/scan',
    keys: keysOf<SystemScanSnapshot>()(['scanning', 'cleaning', 'result']),
    nested: { result: keysOf<JunkResult>()(['categories', 'total', 'scanned_at']) },
  },
  { path: '/api/system/auto', keys: keysOf<SystemAutoSettings>()(['enabled', 'last_run', 'last_freed', 'next_run']) },
  {
    path: '/api/apps/scan',
    keys: keysOf<AppScanSnapshot>()(['scanning', 'result', 'error']),
    nested: { result: keysOf<AppScanResult>()(['apps', 'caches', 'app_bytes', 'cache_bytes', 'leftovers', 'leftover_bytes', 'scanned_at']) },
  },
  { path: '/api/autopilot', keys: keysOf<Autopilot>()(['settings', 'preview', 'low_space_now', 'cloud_ready', 'auto_moves_off', 'next_run']) },
  // The space map is left out: its first GET walks the whole disk.
]

// What an answer lacks against its contract: "key" or "nested.key" or
// "list[0].key". An empty list means it holds.
export function missingKeys(c: RouteContract, body: unknown): string[] {
  const missing: string[] = []
  const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
  if (c.keys) {
    if (!isObj(body)) return ['(an object)']
    for (const k of c.keys) if (!(k in body)) missing.push(k)
    for (const [name, keys] of Object.entries(c.nested ?? {})) {
      const inner = body[name]
      if (inner === null || inner === undefined) continue
      if (!isObj(inner)) missing.push(`${name} (an object)`)
      else for (const k of keys) if (!(k in inner)) missing.push(`${name}.${k}`)
    }
  }
  if (c.each) {
    const list = c.each.in === undefined ? body : isObj(body) ? body[c.each.in] : undefined
    const where = c.each.in ?? 'list'
    if (list === null && c.each.in !== undefined) return missing
    if (!Array.isArray(list)) return [...missing, `${where} (a list)`]
    list.slice(0, 5).forEach((el, i) => {
      if (!isObj(el)) missing.push(`${where}[${i}] (an object)`)
      else for (const k of c.each!.keys) if (!(k in el)) missing.push(`${where}[${i}].${k}`)
    })
  }
  return missing
}
