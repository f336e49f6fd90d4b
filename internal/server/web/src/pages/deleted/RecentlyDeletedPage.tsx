// Recently Deleted: what left the drive in the keep period, put back or
// removed for good.
import { useCallback, useEffect, useState } from 'react'
import { ArchiveRestore, Cloud, File, HardDrive, RefreshCw, Trash2 } from 'lucide-react'
import { api, type DeletedFile } from '../../api/index.ts'
import { cx, formatBytes, timeAgo } from '../../lib/format.ts'
import { Button, Card, Checkbox, ConfirmDialog, EmptyState, IconTile, SelectionBar, SkeletonRows } from '../../ui/index.ts'
import { HeroCard } from '../../widgets/HeroCard.tsx'
import { daysLeftText, folderPart, purgeSummary, toggleId } from './deleted_view.ts'
import { thisOne, useWords } from '../../lib/platform_words.ts'
import { cloudTrash } from '../../lib/cloud_name.ts'

export interface RecentlyDeletedPageProps {
  refreshTick: number
  onToast: (message: string, error?: boolean) => void
  onChanged: () => void
  // The daemon's name for the cloud in use (the status's provider_name).
  cloudName?: string
}

type Answer = { files: DeletedFile[] | null; total_bytes: number; keep_days: number }

const messageOf = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback)
const plural = (n: number, noun: string) => `${n} ${noun}${n === 1 ? '' : 's'}`

export function RecentlyDeletedPage({ refreshTick, onToast, onChanged, cloudName }: RecentlyDeletedPageProps) {
  const trash = cloudTrash(cloudName)
  const words = useWords()
  const [answer, setAnswer] = useState<Answer | null>(null)
  const [selection, setSelection] = useState<number[]>([])
  const [action, setAction] = useState<'restore' | 'purge' | null>(null)
  const [confirming, setConfirming] = useState(false)

  const load = useCallback(async () => {
    try {
      setAnswer(await api.deleted())
    } catch (e) {
      onToast(messageOf(e, 'Couldn’t load Recently Deleted'), true)
    }
  }, [onToast])

  useEffect(() => {
    void load()
  }, [load, refreshTick])

  const files = answer?.files ?? []
  const keepDays = answer?.keep_days || 30
  const chosen = new Set(selection)
  const selectedBytes = files.filter((f) => chosen.has(f.id)).reduce((a, f) => a + f.size, 0)
  const allSelected = files.length > 0 && files.every((f) => chosen.has(f.id))
  const nowSec = Date.now() / 1000

  const restore = async (ids: number[]) => {
    setAction('restore')
    try {
      const r = await api.deletedRestore(ids)
      const restored = r.restored ?? []
      if (restored.length === 1) onToast(`Restored to ${restored[0]}`)
      else if (restored.length > 1) onToast(`Restored ${restored.length} files`)
      if (r.errors?.length) onToast(r.errors[0], true)
      setSelection([])
      await load()
      onChanged()
    } catch (e) {
      onToast(messageOf(e, 'Restore failed'), true)
    } finally {
      setAction(null)
    }
  }

  const purge = async () => {
    setConfirming(false)
    setAction('purge')
    try {
      const r = await api.deletedPurge(selection)
      if (r.purged > 0) onToast(`Deleted ${plural(r.purged, 'file')} for good`)
      if (r.errors?.length) onToast(r.errors[0], true)
      setSelection([])
      await load()
    } catch (e) {
      onToast(messageOf(e, 'Couldn’t delete'), true)
    } finally {
      setAction(null)
    }
  }

  return (
    <div className="flex flex-col gap-4">
      <HeroCard
        tone="files"
        eyebrow="Recently deleted from your drive"
        bytes={answer?.total_bytes ?? 0}
        value={answer ? undefined : <span className="inline-block h-10 w-40 animate-pulse rounded-lg bg-white/25" aria-label="Loading" />}
        caption={answer ? `${plural(files.length, 'file')} you can still restore · kept for ${keepDays} days, then removed for good` : undefined}
        actions={
          <Button variant="hero" icon={<RefreshCw size={14} aria-hidden />} onClick={() => void load()}>
            Refresh
          </Button>
        }
      />
      <Card>
        {!answer ? (
          <SkeletonRows rows={5} />
        ) : files.length === 0 ? (
          <EmptyState
            icon={<ArchiveRestore size={28} />}
            title="Nothing deleted lately"
            body={`Files you delete from the Halvora drive stay here for ${keepDays} days, so a slip is never permanent.`}
          />
        ) : (
          <>
            <div className="sticky-under-header flex items-center gap-3 border-b border-line px-4 py-2 text-[12px] font-medium text-fg-2">
              <Checkbox
                checked={allSelected}
                indeterminate={selection.length > 0 && !allSelected}
                onChange={() => setSelection(allSelected ? [] : [...selection, ...files.map((f) => f.id).filter((id) => !chosen.has(id))])}
                label="Select all"
              />
              {plural(files.length, 'file')}
            </div>
            <ul aria-label="Deleted files">
              {files.map((f) => (
                <li key={f.id} className={cx('flex items-center gap-3 border-b border-line px-4 py-2 last:border-b-0', chosen.has(f.id) && 'bg-accent-soft')}>
                  <Checkbox checked={chosen.has(f.id)} onChange={() => setSelection((s) => toggleId(s, f.id))} label={`Select ${f.name}`} />
                  <IconTile tone="muted" size="sm">
                    <File size={14} aria-hidden />
                  </IconTile>
                  <div className="min-w-0 flex-1">
                    <p className="truncate text-[13px] font-medium text-fg">{f.name}</p>
                    <p className="truncate text-[12px] text-muted" title={f.path}>
                      {folderPart(f.path, f.name)} · deleted {timeAgo(f.deleted_at)} · {daysLeftText(keepDays, f.deleted_at, nowSec)}
                    </p>
                  </div>
                  {f.in_cloud ? (
                    <span className="hidden items-center gap-1 text-[12px] text-muted sm:inline-flex" title={`Kept in ${trash}`}>
                      <Cloud size={13} aria-hidden /> Cloud trash
                    </span>
                  ) : (
                    <span className="hidden items-center gap-1 text-[12px] text-muted sm:inline-flex" title={`Kept on ${thisOne(words)} (it never reached the cloud)`}>
                      <HardDrive size={13} aria-hidden /> On {thisOne(words)}
                    </span>
                  )}
                  <span className="w-20 text-right text-[12.5px] tabular-nums text-fg-2">{formatBytes(f.size)}</span>
                  <Button variant="ghost" size="sm" icon={<ArchiveRestore size={14} aria-hidden />} disabled={action !== null} onClick={() => void restore([f.id])}>
                    {/* The icon alone on a phone leaves the name room to be read. */}
                    <span className="max-sm:sr-only">Restore</span>
                  </Button>
                </li>
              ))}
            </ul>
          </>
        )}
      </Card>
      <SelectionBar count={selection.length} noun="file" bytesText={formatBytes(selectedBytes)} onClear={() => setSelection([])}>
        <Button variant="ghost" size="sm" icon={<Trash2 size={14} aria-hidden />} loading={action === 'purge'} onClick={() => setConfirming(true)}>
          Delete Now…
        </Button>
        <Button variant="primary" size="sm" icon={<ArchiveRestore size={14} aria-hidden />} loading={action === 'restore'} onClick={() => void restore(selection)}>
          Restore
        </Button>
      </SelectionBar>
      <ConfirmDialog
        open={confirming}
        danger
        title={`Delete ${plural(selection.length, 'file')} for good?`}
        confirmLabel="Delete"
        body={
          <>
            <span className="block">They’re removed from Recently Deleted and from {trash}. This can’t be undone.</span>
            <span className="mt-2 block font-medium text-fg">{purgeSummary(files, selection)}</span>
          </>
        }
        onConfirm={() => void purge()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  )
}
