// The drive browser: listing, search, folders, uploads and file actions.
import { getJson, postJson, requestJson, sendJson } from './request.ts'

export type NodeState = 'DIRTY' | 'SYNCED' | 'CLOUD_ONLY'

// db.Node as the daemon answers it.
export interface DriveNode {
  inode: number
  parent_id: number
  name: string
  path: string
  is_dir: boolean
  size: number
  mode: number
  mtime: number
  atime: number
  state: NodeState
  gdrive_id: string
  md5_hash: string
  local_blob: string
  pinned: boolean
  origin_path: string
}

export interface FileListing {
  path: string
  query?: string
  current?: DriveNode
  nodes: DriveNode[] | null
}

export function filesQuery(path: string, query: string): string {
  const q = query.trim()
  return q ? `q=${encodeURIComponent(q)}` : `path=${encodeURIComponent(path || '/')}`
}

const fileAction = (inode: number, action: string) => `/api/files/${encodeURIComponent(String(inode))}/${action}`

export const filesApi = {
  listFiles: (path: string, query: string) => getJson<FileListing>(`/api/files?${filesQuery(path, query)}`),
  mkdir: (parentPath: string, name: string) =>
    postJson<DriveNode>('/api/files/mkdir', { parent_path: parentPath, name }),
  // The browser writes the multipart boundary into the Content-Type itself.
  uploadFiles: (parentPath: string, files: Iterable<File>) => {
    const form = new FormData()
    form.append('parent_path', parentPath || '/')
    for (const f of files) form.append('files', f)
    return requestJson<{ uploaded: DriveNode[] | null }>('/api/files/upload', { method: 'POST', body: form })
  },
  seedDemo: () => postJson<{ seeded: number }>('/api/files/demo-seed'),
  evictFile: (inode: number) => postJson<DriveNode>(fileAction(inode, 'evict')),
  hydrateFile: (inode: number) => postJson<DriveNode>(fileAction(inode, 'hydrate')),
  pinFile: (inode: number, pinned: boolean) => postJson<DriveNode>(fileAction(inode, 'pin'), { pinned }),
  deleteFile: (inode: number) =>
    sendJson<{ deleted: boolean }>('DELETE', `/api/files/${encodeURIComponent(String(inode))}`),
  restoreMacFile: (inode: number) => postJson<DriveNode>(fileAction(inode, 'restore')),
  syncNow: () => postJson<{ uploaded: number; synced: number }>('/api/actions/sync'),
  evictNow: (forceAll = false) =>
    postJson<{ evicted_files: number; reclaimed_bytes: number }>('/api/actions/evict', { force_all: forceAll }),
}
