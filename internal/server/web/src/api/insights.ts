// Disk snapshots, bytes freed per day and the space forecast.
import { getJson } from './request.ts'

export interface DiskSnapshot {
  day: string
  free_bytes: number
  total_bytes: number
  freed_total: number
}

export interface DayBytes {
  day: string
  bytes: number
}

export interface Forecast {
  status: 'learning' | 'stable' | 'filling'
  days_of_data: number
  per_day: number
  days_left: number
  full_on?: string
  free_bytes: number
}

export interface Insights {
  snapshots: DiskSnapshot[] | null
  freed_by_day: DayBytes[] | null
  forecast: Forecast | null
}

export const insightsApi = {
  insights: () => getJson<Insights>('/api/insights'),
}
