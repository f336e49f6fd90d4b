// The drive's file browser: breadcrumb, search, new folder, uploads by the
// chooser or by dropping, and each node's state and actions.
import { useEffect, useRef, useState, type DragEvent, type FormEvent } from 'react'
import {
  ChevronRight,
  Cloud,
  CloudDownload,
  CloudUpload,
  Download,
  File,
  FileArchive,
  FileAudio,
  FileImage,
  FileText,
  FileVideo,
  Folder,
  FolderPlus,
  House,
  Link2,
  Pin,
  Search,
  Sparkles,
  Trash2,
  Upload,
  X,
} from 'lucide-react'
import type { DriveNode } from '../../api/index.ts'
import { cx, formatBytes, timeAgo } from '../../lib/format.ts'
import { Button, Card, EmptyState, IconButton, Pill, SkeletonRows } from '../../ui/index.ts'
import { breadcrumb, dragCount, fileKind, sortNodes, type FileKind } from './file_kind.ts'
import { thisOne, useWords } from '../../lib/platform_words.ts'

export interface DriveBrowserProps {
  currentPath: string
  nodes: DriveNode[]
  loading: boolean
  // Uploads wait for the user to sign in to Google again.
  uploadsWaiting?: boolean
  searchQuery: string
  busyInode: number | null
  // More of the folder is there to list: the list asks for it as it
  // scrolls to its end.
  hasMore?: boolean
  loadingMore?: boolean
  onLoadMore?: () => void
  // Files of the last upload that did not arrive, with the reason.
  uploadFailed?: ReadonlyArray<{ name: string; error: string }>
  onDismissUploadFailed?: () => void
  onSearchChange: (q: string) => void
  onNavigate: (path: string, inode?: number) => void
  onUpload: (files: File[]) => void
  onMkdir: (name: string) => void
  onEvict: (n: DriveNode) => void
  onHydrate: (n: DriveNode) => void
  onTogglePin: (n: DriveNode) => void
  onDelete: (n: DriveNode) => void
  onShare?: (n: DriveNode) => void
  onSeedDemo: () => void
}

const KIND_ICON: Record<FileKind, { Icon: typeof File; colour: string }> = {
  folder: { Icon: Folder, colour: 'text-accent' },
  video: { Icon: FileVideo, colour: 'text-violet-500' },
  audio: { Icon: FileAudio, colour: 'text-pink-500' },
  image: { Icon: FileImage, colour: 'text-emerald-500' },
  archive: { Icon: FileArchive, colour: 'text-amber-500' },
  document: { Icon: FileText, colour: 'text-sky-500' },
  other: { Icon: File, colour: 'text-muted' },
}

export function FileKindIcon({ node }: { node: Pick<DriveNode, 'name' | 'is_dir'> }) {
  const kind = fileKind(node)
  const { Icon, colour } = KIND_ICON[kind]
  return <Icon size={18} className={colour} fill={kind === 'folder' ? 'color-mix(in srgb, var(--accent) 20%, transparent)' : 'none'} aria-hidden data-kind={kind} />
}

export function SyncStatePill({ state, waiting = false }: { state: DriveNode['state']; waiting?: boolean }) {
  if (state === 'CLOUD_ONLY')
    return (
      <Pill tone="cloud">
        <Cloud size={12} aria-hidden /> Cloud only
      </Pill>
    )
  if (state === 'DIRTY' && waiting)
    return (
      <Pill tone="warn" dot>
        Waiting
      </Pill>
    )
  if (state === 'DIRTY')
    return (
      <Pill tone="warn" dot pulse>
        Uploading
      </Pill>
    )
  return (
    <Pill tone="ok">
      <CloudUpload size={12} aria-hidden /> Synced
    </Pill>
  )
}

export function DriveBrowser(p: DriveBrowserProps) {
  const words = useWords()
  const [showNew, setShowNew] = useState(false)
  const [newName, setNewName] = useState('')
  const [drag, setDrag] = useState(0)
  const chooser = useRef<HTMLInputElement>(null)
  const crumbs = breadcrumb(p.currentPath)
  const rows = sortNodes(p.nodes)
  const moreMark = useRef<HTMLDivElement>(null)
  const { hasMore, loadingMore, onLoadMore } = p
  useEffect(() => {
    const mark = moreMark.current
    if (!mark || !hasMore || loadingMore || !onLoadMore) return
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) onLoadMore()
    }, { rootMargin: '400px' })
    seen.observe(mark)
    return () => seen.disconnect()
  }, [hasMore, loadingMore, onLoadMore, rows.length])

  const submitNew = (e: FormEvent) => {
    e.preventDefault()
    const name = newName.trim()
    if (!name) return
    p.onMkdir(name)
    setNewName('')
    setShowNew(false)
  }
  const onDrop = (e: DragEvent) => {
    e.preventDefault()
    setDrag((n) => dragCount(n, 'drop'))
    const files = Array.from(e.dataTransfer?.files ?? [])
    if (files.length > 0) p.onUpload(files)
  }

  return (
    <Card className="relative">
      <div
        data-testid="drive-drop-target"
        onDragEnter={(e) => {
          e.preventDefault()
          setDrag((n) => dragCount(n, 'enter'))
        }}
        onDragLeave={() => setDrag((n) => dragCount(n, 'leave'))}
        onDragOver={(e) => e.preventDefault()}
        onDrop={onDrop}
      >
        <div className="flex flex-wrap items-center gap-2 border-b border-line px-4 py-3">
          <nav aria-label="Breadcrumb" className="flex min-w-0 flex-[1_1_12rem] flex-wrap items-center gap-0.5 text-[13px]">
            <button
              type="button"
              onClick={() => p.onNavigate('/')}
              aria-current={crumbs.length === 0 ? 'page' : undefined}
              className={cx('inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 font-medium', crumbs.length === 0 ? 'text-fg' : 'text-muted hover:bg-hover')}
            >
              <House size={14} aria-hidden /> Halvora
            </button>
            {crumbs.map((c, i) => (
              <span key={c.path} className="inline-flex items-center gap-0.5">
                <ChevronRight size={13} className="text-muted" aria-hidden />
                <button
                  type="button"
                  onClick={() => p.onNavigate(c.path)}
                  aria-current={i === crumbs.length - 1 ? 'page' : undefined}
                  className={cx('rounded-md px-1.5 py-0.5 font-medium', i === crumbs.length - 1 ? 'text-fg' : 'text-muted hover:bg-hover')}
                >
                  {c.name}
                </button>
              </span>
            ))}
          </nav>
          <div className="relative">
            <Search size={14} className="pointer-events-none absolute top-1/2 left-2.5 -translate-y-1/2 text-muted" aria-hidden />
            <input
              type="search"
              placeholder="Search all files"
              aria-label="Search files"
              value={p.searchQuery}
              onChange={(e) => p.onSearchChange(e.target.value)}
              className="h-8 w-52 rounded-lg border border-line-strong bg-surface-solid pr-7 pl-8 text-[12.5px] text-fg [&::-webkit-search-cancel-button]:hidden"
            />
            {p.searchQuery ? (
              <button type="button" aria-label="Clear search" onClick={() => p.onSearchChange('')} className="absolute top-1/2 right-1.5 -translate-y-1/2 rounded p-0.5 text-muted hover:text-fg">
                <X size={13} aria-hidden />
              </button>
            ) : null}
          </div>
          <Button size="sm" icon={<FolderPlus size={14} aria-hidden />} onClick={() => setShowNew((v) => !v)}>
            <span className="max-sm:sr-only">New folder</span>
          </Button>
          <Button variant="primary" size="sm" icon={<Upload size={14} aria-hidden />} onClick={() => chooser.current?.click()}>
            Add files
          </Button>
          <input
            ref={chooser}
            type="file"
            multiple
            hidden
            data-testid="drive-file-chooser"
            onChange={(e) => {
              const files = Array.from(e.target.files ?? [])
              // Emptied so choosing the same files again still fires.
              e.target.value = ''
              if (files.length > 0) p.onUpload(files)
            }}
          />
        </div>
        {showNew ? <NewFolderForm name={newName} setName={setNewName} onSubmit={submitNew} onClose={() => setShowNew(false)} /> : null}
        {p.uploadFailed && p.uploadFailed.length > 0 ? <UploadFailedList failed={p.uploadFailed} onDismiss={p.onDismissUploadFailed} /> : null}

        {p.loading && p.nodes.length === 0 ? (
          <SkeletonRows rows={5} />
        ) : p.nodes.length === 0 && p.searchQuery ? (
          <EmptyState icon={<Search size={28} />} title="No results" body={`Nothing matches “${p.searchQuery}”.`} />
        ) : p.nodes.length === 0 ? (
          <EmptyState
            icon={<Cloud size={28} />}
            title="This folder is empty"
            body={`Drag files here from the ${words.file_manager}, or add some sample files to see how moving to the cloud works.`}
            action={
              p.currentPath === '/' ? (
                <Button variant="primary" icon={<Sparkles size={14} aria-hidden />} onClick={p.onSeedDemo}>
                  Add sample files
                </Button>
              ) : undefined
            }
          />
        ) : (
          <div role="table" aria-label="Files" className={cx('transition-opacity', p.loading && 'opacity-60')}>
            <div role="rowgroup" className="sticky-under-header hidden border-b border-line text-[12px] font-medium text-muted md:block">
              <div role="row" className="grid grid-cols-[minmax(0,1fr)_120px_90px_110px_160px] items-center px-4 py-2 lg:grid-cols-[minmax(0,1fr)_120px_90px_110px_224px]">
                <span role="columnheader">Name</span>
                <span role="columnheader">Status</span>
                <span role="columnheader" className="text-right">
                  Size
                </span>
                <span role="columnheader" className="pl-4">
                  Last opened
                </span>
                <span role="columnheader" className="sr-only">
                  Actions
                </span>
              </div>
            </div>
            <div role="rowgroup">
              {rows.map((n) => (
                <DriveRow key={n.inode} node={n} busy={p.busyInode === n.inode} searching={!!p.searchQuery} {...p} />
              ))}
            </div>
            {hasMore ? (
              <div ref={moreMark} data-testid="drive-more" className="flex justify-center px-4 py-3">
                <Button variant="ghost" size="sm" loading={!!loadingMore} onClick={() => onLoadMore?.()}>
                  Show more
                </Button>
              </div>
            ) : null}
          </div>
        )}
      </div>
      {drag > 0 ? (
        <div className="pointer-events-none absolute inset-0 z-20 flex flex-col items-center justify-center gap-2 rounded-[inherit] border-2 border-dashed border-accent bg-accent-soft/80 text-accent">
          <Upload size={28} aria-hidden />
          <span className="text-[14px] font-semibold">Drop to add to {crumbs.at(-1)?.name ?? 'Halvora'}</span>
        </div>
      ) : null}
    </Card>
  )
}

// Says which files of an upload did not arrive and why, until dismissed or
// the next upload.
function UploadFailedList({ failed, onDismiss }: { failed: ReadonlyArray<{ name: string; error: string }>; onDismiss?: () => void }) {
  const shown = failed.slice(0, 50)
  return (
    <div role="alert" data-testid="drive-upload-failed" className="border-b border-line bg-danger-soft/40 px-4 py-3 text-[13px]">
      <div className="flex items-start justify-between gap-2">
        <p className="font-semibold text-fg">
          {failed.length === 1 ? '1 file was not uploaded' : `${failed.length} files were not uploaded`}
        </p>
        {onDismiss ? (
          <IconButton label="Dismiss" onClick={onDismiss}>
            <X size={14} aria-hidden />
          </IconButton>
        ) : null}
      </div>
      <ul className="mt-1 max-h-40 overflow-y-auto">
        {shown.map((f, i) => (
          <li key={`${i}-${f.name}`} className="flex min-w-0 gap-1 text-fg-2">
            <span className="min-w-0 truncate font-medium text-fg" title={f.name}>
              {f.name || '(no name)'}
            </span>
            <span className="shrink-0">— {f.error}</span>
          </li>
        ))}
        {failed.length > shown.length ? <li className="text-muted">and {failed.length - shown.length} more</li> : null}
      </ul>
    </div>
  )
}

function NewFolderForm({ name, setName, onSubmit, onClose }: { name: string; setName: (s: string) => void; onSubmit: (e: FormEvent) => void; onClose: () => void }) {
  const input = useRef<HTMLInputElement>(null)
  useEffect(() => input.current?.focus(), [])
  return (
    <form onSubmit={onSubmit} className="flex flex-wrap items-center gap-2 border-b border-line bg-hover/50 px-4 py-2">
      <Folder size={16} className="text-accent" aria-hidden />
      <input
        ref={input}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') onClose()
        }}
        placeholder="Folder name"
        aria-label="New folder name"
        className="h-8 min-w-40 flex-1 rounded-lg border border-line-strong bg-surface-solid px-2.5 text-[13px] text-fg"
      />
      <Button type="submit" variant="primary" size="sm" disabled={!name.trim()}>
        Create
      </Button>
      <Button variant="ghost" size="sm" onClick={onClose}>
        Cancel
      </Button>
    </form>
  )
}

function DriveRow({ node: n, busy, searching, ...p }: DriveBrowserProps & { node: DriveNode; busy: boolean; searching: boolean }) {
  const words = useWords()
  const href = `/api/files/download?inode=${encodeURIComponent(String(n.inode))}`
  return (
    <div
      role="row"
      onDoubleClick={() => n.is_dir && p.onNavigate(n.path, n.inode)}
      className={cx(
        // The last column fits Download with its label and the four row
        // icons, so the actions never run over the last-opened time.
        // On a phone the actions wrap under the name, which keeps the row's
        // whole width.
        'group grid grid-cols-1 items-center gap-1 border-b border-line px-4 py-2 last:border-b-0 md:grid-cols-[minmax(0,1fr)_120px_90px_110px_160px] md:gap-0 lg:grid-cols-[minmax(0,1fr)_120px_90px_110px_224px]',
        // An edge rather than a tint: the status pills are translucent and
        // lose their contrast over a darker row.
        busy ? 'shadow-[inset_3px_0_0_var(--accent)]' : 'hover:shadow-[inset_3px_0_0_var(--line-strong)]',
      )}
    >
      <div role="cell" className="flex min-w-0 items-center gap-3">
        <span className="inline-flex size-8 shrink-0 items-center justify-center rounded-lg bg-hover">
          <FileKindIcon node={n} />
        </span>
        <div className="min-w-0">
          <div className="flex min-w-0 items-center gap-1">
            {n.is_dir ? (
              <button type="button" onClick={() => p.onNavigate(n.path, n.inode)} className="truncate text-left text-[13px] font-medium text-fg hover:underline">
                {n.name}
              </button>
            ) : (
              <span className="truncate text-[13px] font-medium text-fg">{n.name}</span>
            )}
            {!n.is_dir && n.pinned ? <Pin size={12} className="shrink-0 text-accent" aria-label={`Pinned to ${thisOne(words)}`} role="img" /> : null}
          </div>
          <p className="truncate text-[12px] text-muted md:hidden">{n.is_dir ? 'Folder' : `${formatBytes(n.size)} · ${timeAgo(n.atime)}`}</p>
          {searching ? <p className="hidden truncate text-[12px] text-muted md:block">{n.path}</p> : null}
        </div>
      </div>
      <div role="cell" className="hidden md:block">
        {n.is_dir ? null : <SyncStatePill state={n.state} waiting={p.uploadsWaiting} />}
      </div>
      <div role="cell" className="hidden text-right text-[12.5px] tabular-nums text-fg-2 md:block">
        {n.is_dir ? '—' : formatBytes(n.size)}
      </div>
      <div role="cell" className="hidden pl-4 text-[12.5px] text-muted md:block">
        {timeAgo(n.atime)}
      </div>
      <div role="cell" className="flex items-center gap-0.5 pl-11 md:justify-end md:pl-0">
        {!n.is_dir && n.state === 'SYNCED' && !n.pinned ? (
          <Button variant="ghost" size="sm" loading={busy} title="Remove the local copy and keep it in the cloud" aria-label="Free up" icon={<CloudUpload size={14} aria-hidden />} onClick={() => p.onEvict(n)}>
            <span className="hidden lg:inline">Free up</span>
          </Button>
        ) : null}
        {!n.is_dir && n.state === 'CLOUD_ONLY' ? (
          <Button variant="ghost" size="sm" loading={busy} title={`Download a copy to ${thisOne(words)}`} aria-label="Download" icon={<CloudDownload size={14} aria-hidden />} onClick={() => p.onHydrate(n)}>
            <span className="hidden lg:inline">Download</span>
          </Button>
        ) : null}
        <div className="flex items-center gap-0.5 md:opacity-0 md:group-focus-within:opacity-100 md:group-hover:opacity-100">
          {!n.is_dir ? (
            <>
              <IconButton label={n.pinned ? 'Unpin (allow moving to cloud)' : `Keep on ${thisOne(words)}`} tone={n.pinned ? 'active' : 'default'} onClick={() => p.onTogglePin(n)}>
                <Pin size={14} aria-hidden />
              </IconButton>
              <a href={href} aria-label="Save a copy" title="Save a copy" className="inline-flex size-7 items-center justify-center rounded-lg text-muted hover:bg-hover hover:text-fg">
                <Download size={14} aria-hidden />
              </a>
            </>
          ) : null}
          {n.gdrive_id && p.onShare ? (
            <IconButton label="Copy Google Drive link" onClick={() => p.onShare?.(n)}>
              <Link2 size={14} aria-hidden />
            </IconButton>
          ) : null}
          <IconButton label="Delete" tone="danger" onClick={() => p.onDelete(n)}>
            <Trash2 size={14} aria-hidden />
          </IconButton>
        </div>
      </div>
    </div>
  )
}
