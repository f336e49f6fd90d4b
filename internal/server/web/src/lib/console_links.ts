// Google Cloud console pages the guided steps open in a new tab.
export const CONSOLE_DRIVE_API = 'https://console.cloud.google.com/apis/library/drive.googleapis.com'
export const CONSOLE_CONSENT_SCREEN = 'https://console.cloud.google.com/auth/audience'
export const CONSOLE_NEW_CLIENT = 'https://console.cloud.google.com/auth/clients/create'

export const CLIENT_ID_PLACEHOLDER = '123456789012-abc123.apps.googleusercontent.com'
export const CLIENT_SECRET_PLACEHOLDER = 'GOCSPX-…'
