// GET /api/status: the daemon's status object. Pieces the daemon has not
// wired yet arrive as null, so the nested records may be missing.
import { getJson, STATUS_TIMEOUT_MS } from './request.ts'
import type { Settings } from './setup.ts'

export interface StorageStats {
  total_files: number
  total_dirs: number
  dirty_files: number
  synced_files: number
  cloud_only_files: number
  local_cache_bytes: number
  cloud_only_bytes: number
  total_virtual_bytes: number
  saved_disk_bytes: number
  pending_ops: number
}

export interface DiskUsage {
  total_bytes: number
  free_bytes: number
  used_bytes: number
  free_percent: number
}

export interface MountStatus {
  fuse_t_installed: boolean
  fuse_t_built: boolean
  fuse_t_lib_path?: string
  mounted: boolean
  mounting: boolean
  mount_path: string
  last_error?: string
  driver?: string
}

export interface Quota {
  limit_bytes: number
  used_bytes: number
  free_bytes: number
  user_email: string
  provider: string
}

export interface Status {
  stats: StorageStats | null
  dev_freed_bytes: number
  disk: DiskUsage | null
  mount: MountStatus | null
  quota: Quota | null
  quota_error: string
  provider_mode: string
  active_provider: string
  // The cloud in use as the pages name it ("Google Drive", "Simulated cloud
  // on this computer"), and whether its files can be shared by link.
  provider_name: string
  can_share: boolean
  gdrive_has_creds: boolean
  gdrive_builtin: boolean
  gdrive_custom: boolean
  gdrive_connected: boolean
  gdrive_email: string
  // Google refused the saved sign-in; uploads wait until the user connects again.
  gdrive_needs_reconnect: boolean
  // Removals and moves not yet made in Google Drive: they wait while it is
  // signed out and go through once the same account is connected again.
  gdrive_pending_ops: number
  gdrive_pending: PendingCloudOp[]
  launchd_installed: boolean
  // Why automatic offload and eviction stand still (moving files to the
  // cloud would give the disk nothing back); empty when they run.
  auto_moves_off: string
  config: Settings
  platform: PlatformWords
}

// One of the oldest changes still owed to Google Drive.
export interface PendingCloudOp {
  op: string
  path: string
  attempts: number
  last_error: string
}

// The words that name this platform: the disk, the computer ("your Mac",
// "this computer"), its file manager, the watched home folders, and the
// operating system's own name ("macOS", "Linux").
export interface PlatformWords {
  disk: string
  computer: string
  file_manager: string
  home_folders: string
  system: string
}

export const statusApi = {
  getStatus: () => getJson<Status>('/api/status', STATUS_TIMEOUT_MS),
}
