// The Setup page's decisions that need no React: which cloud is chosen
// when the page opens, where the wizard starts, and the sandbox's folder.
import { homeTilde } from '../../lib/format.ts'
import type { ConnectionTest, Status } from '../../api/index.ts'

export type Provider = 'gdrive' | 'simulated'

// The sandbox shows when it runs and either no Google client exists yet or
// Google is signed in (then the user picked the sandbox over it); a client
// without a sign-in shows the wizard, which offers one.
export function initialProvider(s: Pick<Status, 'provider_mode' | 'gdrive_has_creds' | 'gdrive_connected'>): Provider {
  return s.provider_mode === 'simulated' && (!s.gdrive_has_creds || s.gdrive_connected) ? 'simulated' : 'gdrive'
}

// Which cloud new files go to, in the cloud step's own words.
export function cloudSubtitle(s: Pick<Status, 'active_provider' | 'gdrive_connected' | 'gdrive_email' | 'quota_error'>): string {
  const as = s.gdrive_email ? ` as ${s.gdrive_email}` : ''
  if (s.active_provider === 'simulated' && s.gdrive_connected) return `Using the local sandbox. Google Drive stays signed in${as}.`
  if (cloudDone(s)) return `Connected to Google Drive${as}.`
  return 'Connect Google Drive, or try everything first with a local sandbox.'
}

// "3 changes are waiting to reach Google Drive", and what becomes of them.
export function pendingText(s: Pick<Status, 'gdrive_pending_ops' | 'gdrive_connected'>): string {
  const n = s.gdrive_pending_ops
  const head = `${n} change${n === 1 ? ' is' : 's are'} waiting to reach Google Drive`
  return s.gdrive_connected ? `${head}.` : `${head}. ${n === 1 ? 'It goes' : 'They go'} through when you connect the same Google account again.`
}

// The count of waiting changes a refused disconnect carries.
export function pendingOf(body: unknown): number {
  const n = body && typeof body === 'object' && 'pending_ops' in body ? (body as { pending_ops: unknown }).pending_ops : 0
  return typeof n === 'number' ? n : 0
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
