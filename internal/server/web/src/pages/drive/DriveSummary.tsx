// The drive's summary: this Mac and the cloud as one space, what the cloud
// saves, and notices when sync is paused or the disk runs low.
import { AlertTriangle, ExternalLink, RefreshCw, Sparkles } from 'lucide-react'
import type { Status } from '../../api/index.ts'
import { combinedSpace, formatBytes } from '../../lib/format.ts'
import { Button, Callout } from '../../ui/index.ts'
import { HeroCard, HeroSegments, HeroStat } from '../../widgets/HeroCard.tsx'
import { CONSOLE_DRIVE_API } from '../../lib/console_links.ts'
import { lowSpaceText, summaryView } from './summary_view.ts'
import { capital, inFileManager, thisOne, useWords, yours } from '../../lib/platform_words.ts'

export interface DriveSummaryProps {
  status: Status | null
  syncing: boolean
  evicting: boolean
  onSync: () => void
  onFreeSpace: () => void
}

export function DriveSummary({ status, syncing, evicting, onSync, onFreeSpace }: DriveSummaryProps) {
  const words = useWords()
  const space = combinedSpace(status)
  const v = summaryView(status)
  const stats = status?.stats
  return (
    <div className="flex flex-col gap-3">
      <HeroCard
        tone="cloud"
        eyebrow={space.hasCloud ? 'Combined space available' : `Available on ${thisOne(words)}`}
        bytes={space.free}
        caption={
          space.hasCloud
            ? `of ${formatBytes(space.total)}: ${thisOne(words)} (${formatBytes(space.mac.free)} free) plus ${v.providerWord} (${formatBytes(space.cloud.free)} free), as one drive ${inFileManager(words)}.`
            : 'Connect Google Drive to add its space to this drive.'
        }
        actions={
          <>
            <Button variant="hero" icon={<RefreshCw size={14} className={syncing ? 'animate-spin' : undefined} aria-hidden />} onClick={onSync}>
              Sync Now
            </Button>
            <Button variant="heroPrimary" icon={<Sparkles size={14} className={evicting ? 'animate-spin' : undefined} aria-hidden />} onClick={onFreeSpace}>
              Free Up Space
            </Button>
          </>
        }
      >
        <div className="flex flex-wrap items-end gap-x-6 gap-y-2">
          <HeroStat label="Saved by the cloud" value={formatBytes(stats?.cloud_only_bytes ?? 0)} />
          <HeroStat label="In Halvora" value={formatBytes((stats?.local_cache_bytes ?? 0) + (stats?.cloud_only_bytes ?? 0))} />
          <HeroStat label="Waiting to upload" value={v.waiting} />
          <span className="ml-auto inline-flex items-center gap-1.5 rounded-full bg-black/35 px-2.5 py-1 text-[12px] font-medium">
            <span className="size-1.5 rounded-full bg-white" aria-hidden />
            {v.account}
          </span>
        </div>
        <div className="mt-3">
          <HeroSegments
            total={space.total}
            segments={[
              { key: 'mac-used', label: `${capital(words.computer)} used`, bytes: space.mac.used, value: formatBytes(space.mac.used), strength: 1 },
              // A cloud that adds no room of its own has no share of this bar.
              ...(space.hasCloud
                ? [{ key: 'cloud-used', label: `${v.providerWord[0].toUpperCase()}${v.providerWord.slice(1)} used`, bytes: space.cloud.used, value: formatBytes(space.cloud.used), strength: 2 as const }]
                : []),
              { key: 'free', label: 'Free', bytes: space.free, value: formatBytes(space.free), strength: 3 },
            ]}
          />
        </div>
      </HeroCard>
      {status?.quota_error ? (
        <Callout
          tone="danger"
          icon={<AlertTriangle size={18} />}
          title="Cloud sync is paused"
          action={
            status.quota_error.toLowerCase().includes('drive') ? (
              <a href={CONSOLE_DRIVE_API} target="_blank" rel="noopener noreferrer" className="inline-flex items-center gap-1 text-[12.5px] font-medium text-accent hover:underline">
                Enable Drive API <ExternalLink size={13} aria-hidden />
              </a>
            ) : undefined
          }
        >
          <p>{status.quota_error}</p>
        </Callout>
      ) : null}
      {v.lowSpace && status?.disk ? (
        <Callout
          tone="warn"
          icon={<AlertTriangle size={18} />}
          title={`${capital(yours(words))} is low on space: ${formatBytes(status.disk.free_bytes)} free (${Math.round(status.disk.free_percent)}%)`}
        >
          <p>{lowSpaceText(stats)}</p>
        </Callout>
      ) : null}
    </div>
  )
}
