// The toast list: newest last, at most four, each gone after a while.
import type { Toast } from '../ui/ToastStack.tsx'

export const TOAST_MS = { error: 6000, success: 3500, info: 3500 } as const

export function addToast(list: Toast[], id: number, message: string, error: boolean): Toast[] {
  return [...list.slice(-3), { id, kind: error ? 'error' : 'success', message }]
}

// What Sync Now says: both counts when either moved anything.
export function syncToastText(r: { uploaded: number; synced: number }): string {
  if (r.uploaded === 0 && r.synced === 0) return 'Everything is up to date'
  return `Synced — ${r.uploaded} uploaded, ${r.synced} remote changes`
}
