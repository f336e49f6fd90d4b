// Addresses the daemon hands over to be opened (the Google sign-in page, a
// help page). They are followed only over https, or plain http to this
// machine (a local sign-in stand-in); anything else — javascript:, data:,
// file:, a plain-http host elsewhere — is refused rather than opened.

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]'])

export function externalUrl(raw: unknown): string | null {
  if (typeof raw !== 'string' || raw.trim() === '') return null
  let url: URL
  try {
    url = new URL(raw)
  } catch {
    return null
  }
  if (url.protocol === 'https:') return url.href
  if (url.protocol === 'http:' && LOOPBACK.has(url.hostname)) return url.href
  return null
}

// Opens a checked address in a new tab without handing it this page;
// false when the address was refused.
export function openExternal(raw: unknown): boolean {
  const href = externalUrl(raw)
  if (!href) return false
  window.open(href, '_blank', 'noopener,noreferrer')
  return true
}
