// The daemon's status object (GET /api/status) as this page reads it, and
// the live event stream (/api/events). Pieces the daemon has not wired yet
// arrive as null, so every field below may be missing.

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
  mounted: boolean
  mounting: boolean
  mount_path: string
  last_error?: string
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
  gdrive_has_creds: boolean
  gdrive_builtin: boolean
  gdrive_custom: boolean
  gdrive_connected: boolean
  gdrive_email: string
  launchd_installed: boolean
  config: Record<string, unknown>
}

export interface LiveEvent {
  type: string
  path?: string
  message: string
  progress?: number
  bytes?: number
  timestamp?: number
}

export async function fetchStatus(signal?: AbortSignal): Promise<Status> {
  const res = await fetch('/api/status', { signal, headers: { Accept: 'application/json' } })
  const body = await res.json()
  if (!res.ok) throw new Error(body?.error ?? `status ${res.status}`)
  return body as Status
}

export function formatBytes(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n) || n <= 0) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']
  let i = 0
  let v = n
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${v >= 10 || i === 0 ? Math.round(v) : v.toFixed(1)} ${units[i]}`
}
