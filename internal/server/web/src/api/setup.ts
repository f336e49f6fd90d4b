// Setup routes: mount and unmount, Finder, activity, settings, login item.
import { getJson, postJson, sendJson, seconds } from './request.ts'
import type { MountStatus } from './status.ts'

// config.Config as the daemon answers it.
export interface Settings {
  mount_path: string
  cache_dir: string
  listen_addr: string
  stale_days: number
  cache_cap_gb: number
  min_free_disk_percent: number
  debounce_seconds: number
  evict_interval_mins: number
  changes_poll_mins: number
  block_spotlight: boolean
  block_quicklook: boolean
  auto_mount_on_start: boolean
  provider_mode: string
  gdrive_root_folder: string
  watched_folders: string[] | null
  exclude_patterns: string[] | null
  min_offload_size_mb: number
  auto_offload_mac_folders: boolean
}

export interface ActivityEntry {
  id: number
  event_type: string
  path: string
  message: string
  bytes: number
  created_at: number
}

export const setupApi = {
  mount: () => postJson<MountStatus>('/api/mount', undefined, seconds(45)),
  unmount: () => postJson<MountStatus>('/api/unmount', undefined, seconds(30)),
  openFinder: () => postJson<{ opened: string }>('/api/open-finder'),
  getActivity: () => getJson<ActivityEntry[]>('/api/activity'),
  updateSettings: (partial: Partial<Settings>) => sendJson<Settings>('PUT', '/api/settings', partial),
  setLaunchd: (enabled: boolean) => postJson<{ launchd_installed: boolean }>('/api/launchd', { enabled }),
}
