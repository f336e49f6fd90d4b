// The dashboard's client of the daemon: one method per route, gathered
// from the area modules into one `api` object. Nothing else calls fetch.
import { appsApi } from './apps.ts'
import { autopilotApi } from './autopilot.ts'
import { deletedApi } from './deleted.ts'
import { devApi } from './dev.ts'
import { filesApi } from './files.ts'
import { googleApi } from './google.ts'
import { insightsApi } from './insights.ts'
import { offloadApi } from './offload.ts'
import { setupApi } from './setup.ts'
import { statusApi } from './status.ts'
import { systemApi } from './system.ts'
import { toolsApi } from './tools.ts'

export const api = {
  ...statusApi,
  ...insightsApi,
  ...filesApi,
  ...offloadApi,
  ...devApi,
  ...toolsApi,
  ...systemApi,
  ...appsApi,
  ...autopilotApi,
  ...deletedApi,
  ...setupApi,
  ...googleApi,
}

export type Api = typeof api
export { ApiError, onUnreachable, requestJson, TIMEOUT_TEXT, UNREACHABLE_TEXT } from './request.ts'
export { parseEvent } from './events.ts'
export type * from './apps.ts'
export type * from './autopilot.ts'
export type * from './deleted.ts'
export type * from './dev.ts'
export type * from './events.ts'
export type * from './files.ts'
export type * from './google.ts'
export type * from './insights.ts'
export type * from './offload.ts'
export type * from './opaque.ts'
export type * from './setup.ts'
export type * from './status.ts'
export type * from './system.ts'
export type * from './tools.ts'
