// The Mac offload job: scan the watched folders, move files to the drive.
import { getJson, postJson, SCAN_TIMEOUT_MS } from './request.ts'

// scanner.Candidate
export interface MacCandidate {
  path: string
  rel_path: string
  folder_name: string
  name: string
  size: number
  atime: number
  mtime: number
  age_days: number
}

// scanner.FolderSummary
export interface MacFolderSummary {
  path: string
  name: string
  files: number
  bytes: number
}

// scanner.ScanResult
export interface MacScanResult {
  candidates: MacCandidate[] | null
  total_count: number
  total_bytes: number
  skipped_excluded: number
  skipped_small: number
  skipped_icloud: number
  folders: MacFolderSummary[] | null
  scanned_at: number
}

// server.offloadJob
export interface OffloadJob {
  active: boolean
  current_index: number
  total_files: number
  file_name: string
  file_path: string
  file_bytes: number
  file_progress: number
  completed_bytes: number
  total_bytes: number
  speed_bps: number
  eta_seconds: number
  stage_message: string
  offloaded: number
  errors?: string[]
  started_at: number
  finished_at?: number
}

export const offloadApi = {
  scanMacFolders: (staleOnly = false) => getJson<MacScanResult>(`/api/mac/scan?stale_only=${staleOnly}`, SCAN_TIMEOUT_MS),
  offloadMacFiles: (paths: string[], maxFiles = 10) =>
    postJson<OffloadJob>('/api/mac/offload', { paths, max_files: maxFiles }),
  offloadStatus: () => getJson<OffloadJob>('/api/mac/offload/status'),
}
