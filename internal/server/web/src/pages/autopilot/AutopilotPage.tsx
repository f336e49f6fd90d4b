// The four autopilot rules, each with a switch, a choice of days and what
// it would touch today; the last run's result and "Run Now". Every change is
// saved at once as the whole settings object.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react'
import { Camera, CloudUpload, Download, Gauge, Package, Play, TriangleAlert } from 'lucide-react'
import { api, type Autopilot } from '../../api/index.ts'
import { formatBytes, timeAgo } from '../../lib/format.ts'
import { Button } from '../../ui/Button.tsx'
import { Callout } from '../../ui/Callout.tsx'
import { Card } from '../../ui/Card.tsx'
import { ConfirmDialog } from '../../ui/ConfirmDialog.tsx'
import { IconTile, type TileTone } from '../../ui/IconTile.tsx'
import { Pill } from '../../ui/Pill.tsx'
import { SegmentedControl } from '../../ui/SegmentedControl.tsx'
import { SkeletonRows } from '../../ui/SkeletonRows.tsx'
import { Switch } from '../../ui/Switch.tsx'
import { HeroCard, HeroStat } from '../../widgets/HeroCard.tsx'
import { cloudWarning, enabledRules, previewText, RULES, runPlan, runToast, summaryValue, withRule, type RuleKey, type RuleSpec } from './autopilot_rules.ts'
import { useWords } from '../../lib/platform_words.ts'
import { cloudInText } from '../../lib/cloud_name.ts'

type Toast = (message: string, error?: boolean) => void

const LOOKS: Record<RuleKey, { tone: TileTone; icon: ReactNode }> = {
  screenshots: { tone: 'files', icon: <Camera size={16} /> },
  downloads: { tone: 'cloud', icon: <Download size={16} /> },
  installers: { tone: 'dev', icon: <Package size={16} /> },
  low_space: { tone: 'warn', icon: <Gauge size={16} /> },
}

const messageOf = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback)

// A reply without settings is no autopilot answer (an older daemon answers
// the page instead); it is treated as a failed load.
function checked(a: Autopilot): Autopilot {
  if (!a || typeof a !== 'object' || !a.settings || typeof a.settings !== 'object') throw new Error('')
  return a
}

// cloudName: the daemon's name for the cloud in use (the status's provider_name).
export function AutopilotPage({ onToast, onChanged, cloudName }: { onToast: Toast; onChanged: () => void; cloudName?: string }) {
  const cloud = cloudInText(cloudName)
  const [data, setData] = useState<Autopilot | null>(null)
  const [running, setRunning] = useState(false)
  const [confirming, setConfirming] = useState(false)
  // The daemon's last answer, to go back to when a save is refused; and
  // the number of the newest save, so an older answer arriving late never
  // replaces a newer choice.
  const confirmed = useRef<Autopilot | null>(null)
  const saveSeq = useRef(0)
  const alive = useRef(true)
  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  const load = useCallback(async () => {
    try {
      const a = checked(await api.autopilot())
      if (!alive.current) return
      confirmed.current = a
      setData(a)
    } catch (e) {
      if (alive.current) onToast(messageOf(e, 'Couldn’t load Autopilot'), true)
    }
  }, [onToast])

  useEffect(() => {
    void load()
  }, [load])

  const change = async (key: RuleKey, what: { enabled?: boolean; days?: number }) => {
    if (!data) return
    const settings = withRule(data.settings, key, what)
    setData({ ...data, settings })
    const seq = ++saveSeq.current
    try {
      const a = checked(await api.autopilot(settings))
      if (!alive.current || seq !== saveSeq.current) return
      confirmed.current = a
      setData(a)
    } catch (e) {
      if (!alive.current || seq !== saveSeq.current) return
      onToast(messageOf(e, 'Couldn’t save'), true)
      if (confirmed.current) setData(confirmed.current)
    }
  }

  const run = async () => {
    setConfirming(false)
    setRunning(true)
    try {
      const s = await api.autopilotRun()
      const t = runToast(s)
      onToast(t.message, t.error)
      await load()
      onChanged()
    } catch (e) {
      onToast(messageOf(e, 'Autopilot failed'), true)
    } finally {
      if (alive.current) setRunning(false)
    }
  }

  const s = data?.settings
  const ran = (s?.last_run ?? 0) > 0
  const anyOn = s ? enabledRules(s).length > 0 : false
  return (
    <div className="flex flex-col gap-4">
      <HeroCard
        tone="cloud"
        eyebrow="Autopilot"
        value={s ? summaryValue(s) : <span aria-hidden className="inline-block h-9 w-32 rounded-lg bg-white/25" />}
        caption={anyOn ? 'Runs once a day in the background, even when this window is closed.' : 'Turn on the rules you want. Nothing happens until you do.'}
        actions={
          <Button variant="heroPrimary" icon={<Play size={14} aria-hidden />} loading={running} disabled={!anyOn} onClick={() => setConfirming(true)}>
            Run Now
          </Button>
        }
      >
        <div className="flex flex-wrap gap-8">
          <HeroStat label="Last run" value={ran ? timeAgo(s?.last_run) : 'Not yet'} />
          <HeroStat label="Moved to the cloud" value={ran ? formatBytes(s?.last_moved) : '—'} />
          <HeroStat label="Deleted" value={ran ? formatBytes(s?.last_deleted) : '—'} />
        </div>
      </HeroCard>

      {data?.auto_moves_off ? (
        <Callout tone="warn" icon={<TriangleAlert size={16} />} title="Rules that move files are off">
          <span data-testid="autopilot-moves-off">{data.auto_moves_off}</span>
        </Callout>
      ) : null}
      {data && cloudWarning(data) ? (
        <Callout tone="warn" icon={<TriangleAlert size={16} />} title="Moving files needs Google Drive and the mounted drive">
          Rules that move files to the cloud are skipped until Google Drive is connected and the Halvora drive is mounted (Setup).
        </Callout>
      ) : null}
      {s?.last_note ? (
        <Callout tone="warn" icon={<TriangleAlert size={16} />} title="Last run">
          {s.last_note}
        </Callout>
      ) : null}

      <Card>
        {data ? (
          <ul data-testid="autopilot-rules" className="divide-y divide-line">
            {RULES.map((r) => (
              <RuleRow key={r.key} rule={r} data={data} cloud={cloud} onChange={(what) => void change(r.key, what)} />
            ))}
          </ul>
        ) : (
          <SkeletonRows rows={4} />
        )}
      </Card>

      <ConfirmDialog
        open={confirming && data !== null}
        danger={!!s?.installers.enabled}
        title="Run Autopilot now?"
        body={
          data ? (
            <>
              <p>Each rule that is on does this today:</p>
              <ul className="mt-1.5 list-disc pl-5">
                {runPlan(data, cloud).map((line) => (
                  <li key={line}>{line}</li>
                ))}
              </ul>
            </>
          ) : undefined
        }
        confirmLabel="Run Now"
        onConfirm={() => void run()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  )
}

function RuleRow({ rule, data, cloud, onChange }: { rule: RuleSpec; data: Autopilot; cloud: string; onChange: (what: { enabled?: boolean; days?: number }) => void }) {
  const words = useWords()
  const r = data.settings[rule.key]
  const look = LOOKS[rule.key]
  return (
    <li data-rule={rule.key} className="flex flex-wrap items-start gap-3 px-4 py-4 sm:flex-nowrap">
      <IconTile tone={look.tone}>{look.icon}</IconTile>
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-2">
          <h3 className="text-[13.5px] font-semibold text-fg">{rule.title}</h3>
          {rule.toCloud ? (
            // Accent text on its soft fill is too faint in the dark theme;
            // the accent stays in the icon and the border.
            <span className="inline-flex items-center gap-1 rounded-full border border-accent/40 px-2 py-0.5 text-[11.5px] font-medium text-fg">
              <CloudUpload size={12} aria-hidden className="text-accent" /> To the cloud
            </span>
          ) : (
            <Pill tone="warn">Deletes</Pill>
          )}
          {rule.key === 'low_space' && data.low_space_now ? <Pill tone="warn">Space is low now</Pill> : null}
        </div>
        <p className="mt-0.5 text-[12.5px] text-fg-2">{rule.description(r.days, words, cloud)}</p>
        <div className="mt-2 flex flex-wrap items-center gap-3">
          <SegmentedControl<string>
            label={`${rule.title}: days`}
            value={String(r.days)}
            options={rule.choices.map((d) => ({ value: String(d), label: `${d} days` }))}
            onChange={(v) => onChange({ days: Number(v) })}
          />
          <span data-testid={`preview-${rule.key}`} className="text-[12px] text-muted">
            {previewText(rule, data.preview?.[rule.key])}
          </span>
        </div>
      </div>
      <Switch checked={r.enabled} label={rule.title} onChange={(on) => onChange({ enabled: on })} />
    </li>
  )
}
