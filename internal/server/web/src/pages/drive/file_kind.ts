// What kind of file a drive node is, by its extension, and the order the
// browser lists nodes in.
import type { DriveNode } from '../../api/index.ts'

export type FileKind = 'folder' | 'video' | 'audio' | 'image' | 'archive' | 'document' | 'other'

const BY_EXT: Record<string, FileKind> = {}
const add = (kind: FileKind, exts: string[]) => exts.forEach((e) => (BY_EXT[e] = kind))
add('video', ['mp4', 'mov', 'mkv', 'webm', 'avi'])
add('audio', ['mp3', 'wav', 'flac', 'm4a', 'aac'])
add('image', ['png', 'jpg', 'jpeg', 'webp', 'svg', 'fig', 'heic', 'gif'])
add('archive', ['zip', 'gz', 'tar', 'rar', '7z', 'dmg', 'iso'])
add('document', ['pdf', 'txt', 'md', 'doc', 'docx', 'pages', 'sql', 'csv'])

// A name without a dot is its own extension, so a file called "mp4" is a
// video.
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return (dot < 0 ? name : name.slice(dot + 1)).toLowerCase()
}

export function fileKind(node: Pick<DriveNode, 'name' | 'is_dir'>): FileKind {
  if (node.is_dir) return 'folder'
  return Object.hasOwn(BY_EXT, extensionOf(node.name)) ? BY_EXT[extensionOf(node.name)] : 'other'
}

export function sortNodes<T extends Pick<DriveNode, 'name' | 'is_dir'>>(nodes: readonly T[]): T[] {
  return [...nodes].sort((a, b) => (a.is_dir !== b.is_dir ? (a.is_dir ? -1 : 1) : a.name.localeCompare(b.name)))
}

export function breadcrumb(path: string): Array<{ name: string; path: string }> {
  const parts = path.split('/').filter(Boolean)
  return parts.map((name, i) => ({ name, path: '/' + parts.slice(0, i + 1).join('/') }))
}

// Drag-enter and drag-leave fire for every child the pointer crosses; the
// overlay shows while the count stays above 0.
export function dragCount(count: number, event: 'enter' | 'leave' | 'drop'): number {
  if (event === 'enter') return count + 1
  if (event === 'leave') return Math.max(0, count - 1)
  return 0
}
