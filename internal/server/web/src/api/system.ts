// System junk: scan, clean, the mail permission and the weekly clean.
import { getJson, postJson, refreshQuery, seconds } from './request.ts'
import type { ToolResult } from './opaque.ts'

export interface SystemScanSnapshot {
  scanning: boolean
  cleaning: boolean
  result: ToolResult | null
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
  systemScan: (refresh = false) => getJson<SystemScanSnapshot>(`/api/system/scan${refreshQuery(refresh)}`),
  systemClean: (categories: string[], exclude: string[]) =>
    postJson<ToolResult>('/api/system/clean', { categories, exclude }),
  systemPermission: (id: string, extra: SystemPermissionFields = {}) =>
    postJson<{ opened?: boolean; granted?: boolean }>('/api/system/permission', { id, ...extra }, seconds(120)),
  systemAuto: (enabled?: boolean) =>
    enabled === undefined
      ? getJson<SystemAutoSettings>('/api/system/auto')
      : postJson<SystemAutoSettings>('/api/system/auto', { enabled }),
}
