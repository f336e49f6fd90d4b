// The drive browser's state and its file actions, kept by the shell so a
// folder, a search and a running download survive page switches.
import { useCallback, useEffect, useRef, useState } from 'react'
import { api, type DriveNode } from '../api/index.ts'
import { formatBytes } from '../lib/format.ts'
import { latestOnly } from './latest_only.ts'
import { errorText } from '../lib/words'

export const SEARCH_DEBOUNCE_MS = 180

const plural = (n: number, noun: string) => `${n} ${noun}${n === 1 ? '' : 's'}`

export interface DriveDeps {
  toast: (message: string, error?: boolean) => void
  reloadAll: () => void
}

export function useDrive({ toast, reloadAll }: DriveDeps) {
  const [currentPath, setCurrentPath] = useState('/')
  const [searchQuery, setSearchQuery] = useState('')
  const [nodes, setNodes] = useState<DriveNode[]>([])
  const [loading, setLoading] = useState(true)
  const [busyInode, setBusyInode] = useState<number | null>(null)
  const [pendingDelete, setPendingDelete] = useState<DriveNode | null>(null)
  const latest = useRef(latestOnly())

  const loadFiles = useCallback(async (path: string, query: string) => {
    setLoading(true)
    try {
      const { current, value } = await latest.current(api.listFiles(path, query))
      if (!current) return
      setNodes(Array.isArray(value.nodes) ? value.nodes : [])
      setLoading(false)
    } catch (e) {
      toast(errorText(e, 'Failed to load files'), true)
      setLoading(false)
    }
  }, [toast])

  useEffect(() => {
    if (!searchQuery) {
      void loadFiles(currentPath, '')
      return
    }
    const t = setTimeout(() => void loadFiles(currentPath, searchQuery), SEARCH_DEBOUNCE_MS)
    return () => clearTimeout(t)
  }, [currentPath, searchQuery, loadFiles])

  const reloadFiles = useCallback(() => void loadFiles(currentPath, searchQuery), [loadFiles, currentPath, searchQuery])

  const act = useCallback(
    async (call: () => Promise<string>, fallback: string, inode?: number) => {
      if (inode !== undefined) setBusyInode(inode)
      try {
        toast(await call())
        reloadAll()
      } catch (e) {
        toast(errorText(e, fallback), true)
      } finally {
        if (inode !== undefined) setBusyInode(null)
      }
    },
    [toast, reloadAll],
  )

  return {
    currentPath,
    searchQuery,
    nodes,
    loading,
    busyInode,
    pendingDelete,
    reloadFiles,
    onSearchChange: setSearchQuery,
    onNavigate: (path: string) => {
      setSearchQuery('')
      setCurrentPath(path)
    },
    onUpload: (files: File[]) =>
      act(async () => {
        await api.uploadFiles(currentPath, files)
        return `Added ${plural(files.length, 'file')} — uploading to the cloud`
      }, 'Upload failed'),
    onMkdir: (name: string) =>
      act(async () => {
        await api.mkdir(currentPath, name)
        return `Created folder “${name}”`
      }, 'Could not create folder'),
    onEvict: (n: DriveNode) =>
      act(async () => {
        await api.evictFile(n.inode)
        return `“${n.name}” is now cloud-only — freed ${formatBytes(n.size)}`
      }, 'Could not move to cloud', n.inode),
    onHydrate: (n: DriveNode) =>
      act(async () => {
        await api.hydrateFile(n.inode)
        return `“${n.name}” downloaded to your Mac`
      }, 'Download failed', n.inode),
    onTogglePin: (n: DriveNode) =>
      act(async () => {
        await api.pinFile(n.inode, !n.pinned)
        return n.pinned ? `“${n.name}” can move to the cloud again` : `“${n.name}” will always stay on this Mac`
      }, 'Could not update pin'),
    onDelete: (n: DriveNode) => setPendingDelete(n),
    cancelDelete: () => setPendingDelete(null),
    confirmDelete: () => {
      const n = pendingDelete
      setPendingDelete(null)
      if (n)
        void act(async () => {
          await api.deleteFile(n.inode)
          return `Deleted “${n.name}”`
        }, 'Delete failed')
    },
    onSeedDemo: () =>
      act(async () => {
        await api.seedDemo()
        return 'Added sample files — try moving one to the cloud'
      }, 'Could not load samples'),
    onShare: async (n: DriveNode) => {
      try {
        const { link } = await api.shareLink(n.path, false)
        await copyText(link)
        toast(`Link to ${n.name} copied. It opens in Google Drive.`)
      } catch (e) {
        toast(errorText(e, 'Couldn’t get a link'), true)
      }
    },
  }
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text)
  } catch {
    const area = document.createElement('textarea')
    area.value = text
    area.style.position = 'fixed'
    area.style.opacity = '0'
    document.body.appendChild(area)
    area.select()
    document.execCommand('copy')
    area.remove()
  }
}
