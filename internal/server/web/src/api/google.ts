// The Google connection: client files, sign-in, the connection test and
// the provider switch.
import { DEFAULT_TIMEOUT_MS, getJson, postJson, requestJson } from './request.ts'
import type { Quota } from './status.ts'

export interface ConnectionTest {
  credentials_ok: boolean
  auth_ok: boolean
  drive_api_ok: boolean
  folder_ok: boolean
  email?: string
  quota?: Quota
  root_folder_id?: string
  error?: string
  help_url?: string
}

export type ProviderMode = 'gdrive' | 'simulated'

export const googleApi = {
  // The file's own text is the body, sent as it is.
  uploadCredentials: (text: string) =>
    requestJson<{ saved: boolean }>('/api/oauth/credentials', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: text,
    }, DEFAULT_TIMEOUT_MS),
  quickConnectGoogle: (clientId: string, clientSecret: string) =>
    postJson<{ auth_url: string }>('/api/oauth/quick-connect', { client_id: clientId, client_secret: clientSecret }),
  autoDetectGoogle: () => postJson<{ file: string; auth_url: string }>('/api/oauth/auto-detect'),
  testGoogleConnection: () => postJson<ConnectionTest>('/api/oauth/test'),
  startOAuth: () => getJson<{ auth_url: string }>('/api/oauth/start'),
  // force: disconnect even with changes still owed to Google Drive; they
  // are kept, and the answer's message says so.
  disconnectOAuth: (force = false) =>
    postJson<{ disconnected: boolean; pending_ops?: number; message?: string }>('/api/oauth/disconnect', force ? { force: true } : undefined),
  useBuiltInGoogle: () => postJson<{ ok: boolean }>('/api/oauth/use-builtin'),
  switchProvider: (mode: ProviderMode) => postJson<{ provider_mode: ProviderMode }>('/api/provider', { mode }),
}
