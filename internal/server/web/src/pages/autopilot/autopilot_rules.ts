// The Autopilot page's rule table and words, kept apart from React.
import type { Autopilot, AutopilotSettings, PlatformWords } from '../../api/index.ts'
import { formatBytes } from '../../lib/format.ts'
import { NEUTRAL_WORDS, inFileManager, yours } from '../../lib/platform_words.ts'

export type RuleKey = 'screenshots' | 'downloads' | 'installers' | 'low_space'

export interface RuleSpec {
  key: RuleKey
  title: string
  // cloud: the cloud in use as a sentence names it (cloudInText).
  description: (days: number, words?: PlatformWords, cloud?: string) => string
  choices: readonly [number, number, number]
  toCloud: boolean
  verb: string
}

export const RULES: readonly RuleSpec[] = [
  {
    key: 'screenshots',
    title: 'Move old screenshots to the cloud',
    description: (d, w = NEUTRAL_WORDS, cloud = 'the cloud') =>
      `Screenshots and screen recordings older than ${d} days move to ${cloud}. They stay where they were ${inFileManager(w)} and download when you open them.`,
    choices: [7, 30, 90],
    toCloud: true,
    verb: 'would move',
  },
  {
    key: 'downloads',
    title: 'Move Downloads you’re done with to the cloud',
    description: (d, _w, cloud = 'the cloud') => `Files over 1 MB in Downloads that you haven’t opened for ${d} days move to ${cloud}, still one click away.`,
    choices: [30, 60, 180],
    toCloud: true,
    verb: 'would move',
  },
  {
    key: 'installers',
    title: 'Delete old installers',
    description: (d) => `.dmg, .pkg and other installers in Downloads are deleted permanently ${d} days after you downloaded them. The app they installed stays.`,
    choices: [3, 7, 30],
    toCloud: false,
    verb: 'would delete',
  },
  {
    key: 'low_space',
    title: 'Make room when space runs low',
    description: (d, w = NEUTRAL_WORDS, cloud = 'the cloud') =>
      `When ${yours(w)} is under 10% free or will fill within two weeks, the largest files in Documents, Downloads and Desktop not opened for ${d} days move to ${cloud} (up to 20 GB at a time).`,
    choices: [30, 90, 180],
    toCloud: true,
    verb: 'would move if needed',
  },
]

const files = (n: number) => `${n} file${n === 1 ? '' : 's'}`

export function previewText(rule: RuleSpec, p: { count: number; bytes: number } | undefined): string {
  if (!p || p.count === 0) return 'Nothing matches today'
  return `Today it ${rule.verb} ${files(p.count)}, ${formatBytes(p.bytes)}`
}

export const enabledRules = (s: AutopilotSettings): RuleSpec[] => RULES.filter((r) => s[r.key]?.enabled)

export function summaryValue(s: AutopilotSettings): string {
  const n = enabledRules(s).length
  return n === 0 ? 'Off' : `${n} rule${n === 1 ? '' : 's'} on`
}

// The cloud is needed only by an enabled rule that moves files.
export const cloudWarning = (a: Autopilot): boolean => !a.cloud_ready && enabledRules(a.settings).some((r) => r.toCloud)

export function withRule(s: AutopilotSettings, key: RuleKey, change: { enabled?: boolean; days?: number }): AutopilotSettings {
  return { ...s, [key]: { ...s[key], ...change } }
}

// What a finished run says: the daemon's note as an error when it left
// one, else what it deleted and moved.
export function runToast(s: AutopilotSettings): { message: string; error: boolean } {
  if (s.last_note) return { message: s.last_note, error: true }
  const parts: string[] = []
  if (s.last_deleted !== 0) parts.push(`deleted ${formatBytes(s.last_deleted)} of installers`)
  if (s.last_moved !== 0) parts.push(`moving ${formatBytes(s.last_moved)} to the cloud`)
  return { message: parts.length ? `Autopilot ${parts.join(' and ')}` : 'Nothing to do right now', error: false }
}

// One line per enabled rule for the confirmation before a run: what it
// will move or delete today.
export function runPlan(a: Autopilot, cloud = 'the cloud'): string[] {
  return enabledRules(a.settings).map((r) => {
    const p = a.preview?.[r.key]
    const what = !p || p.count === 0 ? 'nothing today' : `${files(p.count)}, ${formatBytes(p.bytes)}`
    const act = r.key === 'installers' ? 'Deletes permanently' : r.key === 'low_space' ? `Moves to ${cloud} if space is low` : `Moves to ${cloud}`
    return `${r.title}: ${act} — ${what}`
  })
}
