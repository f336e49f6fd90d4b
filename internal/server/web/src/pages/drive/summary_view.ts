// The drive summary's derived values; every missing number counts as 0.
import type { Status, StorageStats } from '../../api/index.ts'

export function summaryView(s: Status | null) {
  const gdrive = s?.active_provider === 'gdrive' && !!s?.gdrive_connected
  const name = s?.provider_name || 'the cloud'
  const threshold = s?.config?.min_free_disk_percent ?? 15
  const disk = s?.disk
  return {
    providerWord: name,
    waiting: (s?.stats?.dirty_files ?? 0) + (s?.stats?.pending_ops ?? 0),
    lowSpace: !!disk && disk.total_bytes > 0 && disk.free_percent < threshold,
    account: gdrive ? s?.quota?.user_email || name : name,
  }
}

export function lowSpaceText(stats: Partial<StorageStats> | null | undefined): string {
  const dirty = stats?.dirty_files ?? 0
  const synced = stats?.synced_files ?? 0
  if (dirty > 0) return `${dirty} file(s) are still uploading. Their local copies are removed once they're safely in the cloud.`
  if (synced > 0) return `${synced} synced file(s) can become cloud-only right now. Click “Free Up Space”.`
  return 'Everything here is already cloud-only. See Overview for other ways to free space.'
}
