// Autopilot rules, their preview and a run on demand.
import { getJson, postJson, seconds } from './request.ts'

export interface AutopilotRule {
  enabled: boolean
  days: number
}

export interface AutopilotSettings {
  screenshots: AutopilotRule
  downloads: AutopilotRule
  installers: AutopilotRule
  low_space: AutopilotRule
  last_run: number
  last_moved: number
  last_deleted: number
  last_note?: string
}

export interface AutopilotPreview {
  count: number
  bytes: number
}

export interface Autopilot {
  settings: AutopilotSettings
  preview: Record<'screenshots' | 'downloads' | 'installers' | 'low_space', AutopilotPreview>
  low_space_now: boolean
  cloud_ready: boolean
  // Why the rules that move files stand still however ready the cloud is
  // (the cloud shares this disk); empty when they may move files.
  auto_moves_off: string
  next_run: number
}

export const autopilotApi = {
  autopilot: (settings?: AutopilotSettings) =>
    settings === undefined ? getJson<Autopilot>('/api/autopilot') : postJson<Autopilot>('/api/autopilot', settings),
  autopilotRun: () => postJson<AutopilotSettings>('/api/autopilot/run', undefined, seconds(120)),
}
