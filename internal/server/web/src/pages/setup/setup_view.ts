// The Setup page's decisions that need no React: which cloud is chosen
// when the page opens, where the wizard starts, and the sandbox's folder.
import { homeTilde } from '../../lib/format.ts'
import type { ConnectionTest, Status } from '../../api/index.ts'

export type Provider = 'gdrive' | 'simulated'

export function initialProvider(s: Pick<Status, 'provider_mode' | 'gdrive_has_creds'>): Provider {
  return s.provider_mode === 'simulated' && !s.gdrive_has_creds ? 'simulated' : 'gdrive'
}

type WizardStatus = Pick<Status, 'gdrive_builtin' | 'gdrive_custom' | 'gdrive_has_creds' | 'gdrive_connected'>

export function simpleMode(s: WizardStatus, advanced: boolean): boolean {
  return s.gdrive_builtin && !s.gdrive_custom && !advanced
}

export function firstStep(s: WizardStatus): number {
  if (s.gdrive_connected) return 4
  if (s.gdrive_builtin && !s.gdrive_custom) return 0
  return s.gdrive_has_creds ? 3 : 1
}

export const allPassed = (r: ConnectionTest | null) =>
  r !== null && r.credentials_ok && r.auth_ok && r.drive_api_ok && r.folder_ok

// The sandbox lives in the cache folder, which is a flag of the daemon.
export function sandboxPath(cacheDir: string | undefined): string {
  const base = (cacheDir || '~/.halvora').replace(/\/+$/, '')
  return homeTilde(`${base}/simulated-cloud`)
}

export function cloudDone(s: Pick<Status, 'gdrive_connected' | 'quota_error'>): boolean {
  return s.gdrive_connected && !s.quota_error
}
