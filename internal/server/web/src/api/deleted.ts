// Recently Deleted and share links.
import { getJson, postJson, seconds } from './request.ts'

export interface DeletedFile {
  id: number
  path: string
  name: string
  size: number
  mtime: number
  deleted_at: number
  in_cloud: boolean
}

export const deletedApi = {
  deleted: () => getJson<{ files: DeletedFile[]; total_bytes: number; keep_days: number }>('/api/deleted'),
  deletedRestore: (ids: number[]) =>
    postJson<{ restored: string[]; errors: string[] }>('/api/deleted/restore', { ids }, seconds(120)),
  deletedPurge: (ids: number[]) =>
    postJson<{ purged: number; errors: string[] }>('/api/deleted/purge', { ids }, seconds(120)),
  shareLink: (path: string, anyone: boolean) =>
    postJson<{ link: string; name: string; anyone: boolean }>('/api/share', { path, anyone }, seconds(30)),
}
