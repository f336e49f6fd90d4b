// Storage milestones: thresholds of bytes freed in total, their names and
// medal colours, and how far the user is along the way to the next one.

export const GiB = 1_073_741_824

export interface Milestone {
  gib: number
  name: string
  colours: readonly [light: string, middle: string, dark: string]
}

const bronze = ['#e7b48a', '#b07a52', '#8a5a3a'] as const
const silver = ['#e8ebef', '#b3bac4', '#8a929d'] as const
const gold = ['#f6dc8c', '#d4a63c', '#a87b1e'] as const
const steel = ['#eef1f6', '#c9d2e3', '#98a5bd'] as const

export const MILESTONES: readonly Milestone[] = [
  { gib: 1, name: 'First Gigabyte', colours: bronze },
  { gib: 5, name: 'Declutterer', colours: bronze },
  { gib: 10, name: 'Space Saver', colours: silver },
  { gib: 25, name: 'Byte Hunter', colours: silver },
  { gib: 50, name: 'Disk Whisperer', colours: gold },
  { gib: 100, name: 'Storage Sage', colours: gold },
  { gib: 250, name: 'Space Wizard', colours: steel },
  { gib: 500, name: 'Half-Terabyte Hero', colours: steel },
  { gib: 1000, name: 'Terabyte Titan', colours: ['#e9e1f7', '#bfb0e3', '#8f7fc0'] },
]

export interface MilestoneProgress {
  earned: number
  previous: number
  next: number
  percent: number
}

export function milestoneProgress(freedTotal: number): MilestoneProgress {
  const thresholds = MILESTONES.map((m) => m.gib * GiB)
  const earned = thresholds.filter((t) => t <= freedTotal).length
  const previous = earned > 0 ? thresholds[earned - 1] : 0
  const next = thresholds[Math.min(earned, thresholds.length - 1)]
  const percent = earned === thresholds.length ? 100 : Math.min(100, ((freedTotal - previous) / (next - previous)) * 100)
  return { earned, previous, next, percent }
}

export function medalLabel(index: number): string {
  const gib = MILESTONES[index].gib
  return gib >= 1000 ? `${gib / 1000}TB` : `${gib}GB`
}

const MiB = 1_048_576
const EQUIVALENTS = [
  { label: 'photos', each: 3 * MiB },
  { label: 'songs', each: 6 * MiB },
  { label: 'min of 4K video', each: 170 * MiB },
] as const

export function equivalents(bytes: number): Array<{ label: string; value: string }> {
  return EQUIVALENTS.map(({ label, each }) => {
    const n = Math.max(0, bytes) / each
    return { label, value: n >= 10 ? Math.round(n).toLocaleString() : n.toFixed(1) }
  })
}
