// System junk: scan, clean, the mail permission and the weekly clean.
import { getJson, LONG_TIMEOUT_MS, postJson, refreshQuery, SCAN_TIMEOUT_MS, seconds } from './request.ts'

// sysclean.Item
export interface JunkItem {
  path: string
  name: string
  bytes: number
  modified: number
  detail?: string
}

// sysclean.Category; bytes is -1 when the size could not be measured.
export interface JunkCategory {
  id: string
  title: string
  description: string
  kind: string
  selected: boolean
  auto: boolean
  bytes: number
  count: number
  items: JunkItem[]
  note?: string
  permission?: 'ask' | 'denied' | string
}

export interface JunkResult {
  categories: JunkCategory[]
  total: number
  scanned_at: number
  duration_ms: number
}

export interface JunkReport {
  freed_bytes: number
  pending_bytes?: number
  message?: string
  removed: number
  cleaned: string[] | null
  errors: string[] | null
}

export interface SystemScanSnapshot {
  scanning: boolean
  cleaning: boolean
  result: JunkResult | null
  error?: string
}

export interface SystemAutoSettings {
  enabled: boolean
  last_run: number
  last_freed: number
  next_run: number
}

export interface SystemPermissionFields {
  allow?: boolean
  open_settings?: boolean
}

export const systemApi = {
  systemScan: (refresh = false) => getJson<SystemScanSnapshot>(`/api/system/scan${refreshQuery(refresh)}`, SCAN_TIMEOUT_MS),
  systemClean: (categories: string[], exclude: string[]) =>
    postJson<JunkReport>('/api/system/clean', { categories, exclude }, LONG_TIMEOUT_MS),
  systemPermission: (id: string, extra: SystemPermissionFields = {}) =>
    postJson<{ opened?: boolean; granted?: boolean }>('/api/system/permission', { id, ...extra }, seconds(120)),
  systemAuto: (enabled?: boolean) =>
    enabled === undefined
      ? getJson<SystemAutoSettings>('/api/system/auto')
      : postJson<SystemAutoSettings>('/api/system/auto', { enabled }),
}
