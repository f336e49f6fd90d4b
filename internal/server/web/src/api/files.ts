// The drive browser: listing, search, folders, uploads and file actions.
import { ApiError, getJson, LONG_TIMEOUT_MS, postJson, requestJson, sendJson } from './request.ts'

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
  // A folder's listing comes a page at a time: the cursor of the next
  // page, null after the last (absent from search results).
  next_cursor?: string | null
}

// Which folder to list: by inode when it is known, since a deep folder's
// path may not fit in an address.
export interface FolderRef {
  path: string
  inode?: number
}

export const FILES_PAGE = 200

export function filesQuery(folder: FolderRef | string, query: string, cursor?: string | null): string {
  const q = query.trim()
  if (q) return `q=${encodeURIComponent(q)}`
  const f = typeof folder === 'string' ? { path: folder } : folder
  const at = f.inode !== undefined ? `inode=${encodeURIComponent(String(f.inode))}` : `path=${encodeURIComponent(f.path || '/')}`
  return `${at}&limit=${FILES_PAGE}${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ''}`
}

// A file of an upload that did not arrive, and why.
export interface UploadFailure {
  name: string
  error: string
}

export interface UploadResult {
  uploaded: DriveNode[] | null
  failed?: UploadFailure[]
}

// The files an upload's refusal names as not kept; empty for any other error.
export function uploadFailures(e: unknown): UploadFailure[] {
  const body = e instanceof ApiError ? e.body : null
  if (!body || typeof body !== 'object' || !('failed' in body)) return []
  const failed = (body as { failed: unknown }).failed
  if (!Array.isArray(failed)) return []
  return failed.filter(
    (f): f is UploadFailure => !!f && typeof f === 'object' && typeof f.name === 'string' && typeof f.error === 'string',
  )
}

const fileAction = (inode: number, action: string) => `/api/files/${encodeURIComponent(String(inode))}/${action}`

export const filesApi = {
  listFiles: (folder: FolderRef | string, query: string, cursor?: string | null) =>
    getJson<FileListing>(`/api/files?${filesQuery(folder, query, cursor)}`),
  mkdir: (parentPath: string, name: string) =>
    postJson<DriveNode>('/api/files/mkdir', { parent_path: parentPath, name }),
  // The browser writes the multipart boundary into the Content-Type itself.
  uploadFiles: (parentPath: string, files: Iterable<File>) => {
    const form = new FormData()
    form.append('parent_path', parentPath || '/')
    for (const f of files) form.append('files', f)
    return requestJson<UploadResult>('/api/files/upload', { method: 'POST', body: form }, LONG_TIMEOUT_MS)
  },
  seedDemo: () => postJson<{ seeded: number }>('/api/files/demo-seed'),
  evictFile: (inode: number) => postJson<DriveNode>(fileAction(inode, 'evict'), undefined, LONG_TIMEOUT_MS),
  hydrateFile: (inode: number) => postJson<DriveNode>(fileAction(inode, 'hydrate'), undefined, LONG_TIMEOUT_MS),
  pinFile: (inode: number, pinned: boolean) => postJson<DriveNode>(fileAction(inode, 'pin'), { pinned }),
  deleteFile: (inode: number) =>
    sendJson<{ deleted: boolean }>('DELETE', `/api/files/${encodeURIComponent(String(inode))}`),
  restoreMacFile: (inode: number) => postJson<DriveNode>(fileAction(inode, 'restore'), undefined, LONG_TIMEOUT_MS),
  syncNow: () => postJson<{ uploaded: number; synced: number }>('/api/actions/sync', undefined, LONG_TIMEOUT_MS),
  evictNow: (forceAll = false) =>
    postJson<{ evicted_files: number; reclaimed_bytes: number }>('/api/actions/evict', { force_all: forceAll }, LONG_TIMEOUT_MS),
}
