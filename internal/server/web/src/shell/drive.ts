// The drive browser's state and its file actions, kept by the shell so a
// folder, a search and a running download survive page switches.
import { useCallback, useEffect, useRef, useState } from 'react'
import { api, type DriveNode, type PlatformWords } from '../api/index.ts'
import { uploadFailures, type FolderRef, type UploadFailure } from '../api/files.ts'
import { NEUTRAL_WORDS, thisOne, yours } from '../lib/platform_words.ts'
import { formatBytes } from '../lib/format.ts'
import { coalescing, latestOnly } from './latest_only.ts'
import { errorText } from '../lib/words'

export const SEARCH_DEBOUNCE_MS = 180

const plural = (n: number, noun: string) => `${n} ${noun}${n === 1 ? '' : 's'}`

export interface DriveDeps {
  toast: (message: string, error?: boolean) => void
  reloadAll: () => void
  // The platform's words, for what the toasts say.
  words?: PlatformWords
}

export function useDrive({ toast, reloadAll, words = NEUTRAL_WORDS }: DriveDeps) {
  // The folder shown; its inode once known, so a folder too deep for its
  // path to fit in an address is still listed.
  const [folder, setFolder] = useState<FolderRef>({ path: '/' })
  const currentPath = folder.path
  const [searchQuery, setSearchQuery] = useState('')
  const [nodes, setNodes] = useState<DriveNode[]>([])
  const [nextCursor, setNextCursor] = useState<string | null>(null)
  const [loading, setLoading] = useState(true)
  const [loadingMore, setLoadingMore] = useState(false)
  const [busyInode, setBusyInode] = useState<number | null>(null)
  const [pendingDelete, setPendingDelete] = useState<DriveNode | null>(null)
  // The files of the last upload that did not arrive, with the reason.
  const [uploadFailed, setUploadFailed] = useState<UploadFailure[]>([])
  const latest = useRef(latestOnly())
  const more = useRef(latestOnly())
  // Counts fresh listings: a page asked for before one belongs to a list
  // no longer shown.
  const listing = useRef(0)

  // The rows shown, read by a refresh that must not shrink the list.
  const shownNodes = useRef<DriveNode[]>([])
  shownNodes.current = nodes

  // A fresh listing starts at the first page; a refresh of the folder shown
  // (the event stream asks for one whenever a file changes state) fetches as
  // many pages as the list holds by then, so a list scrolled to its end
  // stays there, and a page being fetched as it scrolls still lands.
  const loadFiles = useCallback(async (at: FolderRef, query: string, refresh = false) => {
    if (!refresh) listing.current += 1
    setLoading(true)
    try {
      const first = await latest.current(api.listFiles(at, query))
      if (!first.current) return
      let got = Array.isArray(first.value.nodes) ? first.value.nodes : []
      let cursor = typeof first.value.next_cursor === 'string' && first.value.next_cursor ? first.value.next_cursor : null
      while (refresh && !query && cursor && got.length < shownNodes.current.length) {
        const page = await latest.current(api.listFiles(at, '', cursor))
        if (!page.current) return
        got = got.concat(Array.isArray(page.value.nodes) ? page.value.nodes : [])
        cursor = typeof page.value.next_cursor === 'string' && page.value.next_cursor ? page.value.next_cursor : null
      }
      setNodes(got)
      setNextCursor(cursor)
      setLoading(false)
    } catch (e) {
      toast(errorText(e, 'Failed to load files'), true)
      setLoading(false)
    }
  }, [toast])

  useEffect(() => {
    if (!searchQuery) {
      void loadFiles(folder, '')
      return
    }
    const t = setTimeout(() => void loadFiles(folder, searchQuery), SEARCH_DEBOUNCE_MS)
    return () => clearTimeout(t)
  }, [folder, searchQuery, loadFiles])

  // Reloads asked for by the event stream come in bursts (an upload pass
  // sends three events a file): they are coalesced, so the list still shows.
  const shown = useRef({ folder, searchQuery, loadFiles })
  shown.current = { folder, searchQuery, loadFiles }
  const coalesced = useRef(coalescing(() => shown.current.loadFiles(shown.current.folder, shown.current.searchQuery, true)))
  const reloadFiles = useCallback(() => coalesced.current(), [])

  // The next page of the folder, asked for as the list scrolls to its end.
  const loadMore = useCallback(async () => {
    if (!nextCursor || loadingMore || searchQuery) return
    setLoadingMore(true)
    const mine = listing.current
    try {
      const { current, value } = await more.current(api.listFiles(folder, '', nextCursor))
      if (!current || mine !== listing.current) return
      const page = Array.isArray(value.nodes) ? value.nodes : []
      setNodes((had) => {
        const seen = new Set(had.map((n) => n.inode))
        return had.concat(page.filter((n) => !seen.has(n.inode)))
      })
      setNextCursor(typeof value.next_cursor === 'string' && value.next_cursor ? value.next_cursor : null)
    } catch (e) {
      toast(errorText(e, 'Failed to load more files'), true)
    } finally {
      setLoadingMore(false)
    }
  }, [folder, nextCursor, loadingMore, searchQuery, toast])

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
    hasMore: nextCursor !== null && !searchQuery,
    loadingMore,
    loadMore: () => void loadMore(),
    busyInode,
    pendingDelete,
    uploadFailed,
    dismissUploadFailed: () => setUploadFailed([]),
    reloadFiles,
    onSearchChange: setSearchQuery,
    onNavigate: (path: string, inode?: number) => {
      setSearchQuery('')
      setFolder(inode !== undefined ? { path, inode } : { path })
    },
    onUpload: (files: File[]) =>
      act(async () => {
        setUploadFailed([])
        try {
          await api.uploadFiles(currentPath, files)
        } catch (e) {
          // The files that did not arrive are listed by name; the others
          // are in the drive.
          const failed = uploadFailures(e)
          if (failed.length > 0) {
            setUploadFailed(failed)
            reloadAll()
          }
          throw e
        }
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
        return `“${n.name}” downloaded to ${yours(words)}`
      }, 'Download failed', n.inode),
    onTogglePin: (n: DriveNode) =>
      act(async () => {
        await api.pinFile(n.inode, !n.pinned)
        return n.pinned ? `“${n.name}” can move to the cloud again` : `“${n.name}” will always stay on ${thisOne(words)}`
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
