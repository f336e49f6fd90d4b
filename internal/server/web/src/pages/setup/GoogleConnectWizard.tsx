// Google Drive's connection: the built-in sign-in in one click, or four
// guided steps with the user's own Google Cloud project, ending in a test.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react'
import { ArrowRight, Check, ExternalLink, LoaderCircle, RefreshCw, X } from 'lucide-react'
import { api, ApiError, type ConnectionTest, type Status } from '../../api/index.ts'
import { cx, formatBytes } from '../../lib/format.ts'
import { externalUrl } from '../../lib/links.ts'
import { Button } from '../../ui/index.ts'
import { CLIENT_ID_PLACEHOLDER, CLIENT_SECRET_PLACEHOLDER, CONSOLE_CONSENT_SCREEN, CONSOLE_DRIVE_API, CONSOLE_NEW_CLIENT } from '../../lib/console_links.ts'
import { allPassed, firstStep, pendingOf, simpleMode } from './setup_view.ts'

const messageOf = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback)

export interface WizardProps {
  status: Status
  refresh: () => void
  toast: (message: string, error?: boolean) => void
  openDrive: () => void
}

// The sign-in leaves the dashboard for Google's consent page; the daemon's
// callback page brings the browser back to "/?tab=setup".
function goTo(authUrl: unknown): void {
  const href = externalUrl(authUrl)
  if (!href) throw new Error('The sign-in address is not one this page may open')
  window.location.assign(href)
}

export function GoogleConnectWizard({ status, refresh, toast, openDrive }: WizardProps) {
  const [step, setStep] = useState(() => firstStep(status))
  const [advanced, setAdvanced] = useState(false)
  const [clientId, setClientId] = useState('')
  const [clientSecret, setClientSecret] = useState('')
  const [redirecting, setRedirecting] = useState(false)
  const [testing, setTesting] = useState(false)
  const [result, setResult] = useState<ConnectionTest | null>(null)
  const fileInput = useRef<HTMLInputElement>(null)
  const simple = simpleMode(status, advanced)
  const backStep = simple ? 0 : 3
  const connected = status.gdrive_connected
  const hasCreds = status.gdrive_has_creds
  const reconnect = !connected && status.gdrive_needs_reconnect
  const passed = allPassed(result)

  useEffect(() => {
    if (simple && step !== 0 && step !== 4) setStep(connected ? 4 : 0)
  }, [simple, step, connected])
  // Only the moment the account turns connected moves the wizard on; after
  // that the user may walk back through the steps.
  const wasConnected = useRef(connected)
  useEffect(() => {
    if (connected && !wasConnected.current) setStep((s) => (s < 4 ? 4 : s))
    wasConnected.current = connected
  }, [connected])

  const runTest = async () => {
    setTesting(true)
    try {
      const r = await api.testGoogleConnection()
      setResult(r)
      refresh()
      if (allPassed(r)) toast('Google Drive connection verified! Syncing files now…')
    } catch (e) {
      toast(messageOf(e, 'Connection test failed'), true)
    } finally {
      setTesting(false)
    }
  }

  // One automatic test per arrival on step 4: StrictMode and the status
  // poll run this effect again, and only a new arrival may test again.
  const autoTested = useRef(false)
  useEffect(() => {
    if (step !== 4) {
      autoTested.current = false
      return
    }
    if (connected && result === null && !testing && !autoTested.current) {
      autoTested.current = true
      void runTest()
    }
    // runTest is recreated each render; the guard decides, not its identity.
  }, [step, connected, result, testing])

  const signIn = async (start: () => Promise<string>, fallback: string) => {
    setRedirecting(true)
    try {
      goTo(await start())
    } catch (e) {
      toast(messageOf(e, fallback), true)
      setRedirecting(false)
    }
  }

  const onStart = () => signIn(async () => (await api.startOAuth()).auth_url, 'Couldn’t start Google sign-in')
  const onAutoDetect = () =>
    signIn(async () => {
      const r = await api.autoDetectGoogle()
      toast(`Found ${r.file} — redirecting to Google Sign-In…`)
      return r.auth_url
    }, 'No client_secret.json found in Downloads yet. Paste Client ID & Secret or select the file below.')
  const onFile = (file: File | undefined) => {
    if (fileInput.current) fileInput.current.value = ''
    if (!file) return
    void signIn(async () => {
      await api.uploadCredentials(await file.text())
      const { auth_url } = await api.startOAuth()
      toast('Credentials imported — redirecting to Google Sign-In…')
      return auth_url
    }, 'Invalid Google OAuth JSON file')
  }
  const onPaste = (e: FormEvent) => {
    e.preventDefault()
    const id = clientId.trim()
    const secret = clientSecret.trim()
    if (!id || !secret) return
    void signIn(async () => (await api.quickConnectGoogle(id, secret)).auth_url, 'Could not save credentials')
  }

  // A refusal because changes still wait for Google offers to disconnect
  // anyway; they are kept for the next sign-in of this account.
  const [waitingRefusal, setWaitingRefusal] = useState<string | null>(null)
  const onDisconnect = async (force = false) => {
    try {
      const r = await api.disconnectOAuth(force)
      setWaitingRefusal(null)
      setResult(null)
      setStep(backStep)
      toast(r.message ? `Disconnected Google Drive. ${r.message}` : 'Disconnected Google Drive')
      refresh()
    } catch (e) {
      if (!force && e instanceof ApiError && e.status === 409 && pendingOf(e.body) > 0) {
        setWaitingRefusal(e.message)
        return
      }
      toast(messageOf(e, 'Couldn’t disconnect'), true)
    }
  }

  const onUseBuiltIn = async () => {
    try {
      await api.useBuiltInGoogle()
      setAdvanced(false)
      setResult(null)
      setStep(0)
      toast('Switched to Halvora’s Google sign-in. Sign in again to continue.')
      refresh()
    } catch (e) {
      toast(messageOf(e, 'Couldn’t switch'), true)
    }
  }

  const stepDone = (n: number) =>
    n < step || (n === 1 && !!result?.drive_api_ok) || (n === 2 && hasCreds) || (n === 3 && connected) || (n === 4 && passed)
  const STEPS = ['Enable Drive API', 'Create OAuth Client', 'Sign in with Google', 'Test Connection']

  return (
    <div className="flex flex-col gap-4">
      {!simple ? (
        <nav aria-label="Connection steps" className="grid grid-cols-2 gap-1.5 sm:grid-cols-4">
          {STEPS.map((label, i) => {
            const n = i + 1
            const current = n === step
            return (
              <button
                key={n}
                type="button"
                aria-current={current ? 'step' : undefined}
                onClick={() => setStep(n)}
                className={cx(
                  'flex items-center gap-2 rounded-lg px-2.5 py-2 text-left text-[12px] font-medium',
                  current ? 'bg-accent-soft text-accent' : 'text-fg-2 hover:bg-hover',
                )}
              >
                <span className={cx('inline-flex size-5 shrink-0 items-center justify-center rounded-full text-[11px]', stepDone(n) ? 'bg-ok-soft text-ok' : 'bg-hover')}>
                  {stepDone(n) ? <Check size={12} strokeWidth={3} aria-label="done" /> : n}
                </span>
                {label}
              </button>
            )
          })}
        </nav>
      ) : null}

      {step === 0 ? (
        <section className="flex flex-col items-start gap-3">
          <h3 className="text-[15px] font-semibold text-fg">{reconnect ? 'Connect Google Drive again' : 'Sign in with your Google account'}</h3>
          {reconnect ? <ReconnectNote /> : null}
          <p className="max-w-prose text-[13px] text-fg-2">
            Halvora keeps the files you move to the cloud in a Halvora folder in your Google Drive. It can only see the files it puts there, never the rest of
            your Drive.
          </p>
          <GoogleButton busy={redirecting} onClick={() => void onStart()}>
            {redirecting ? 'Opening Google…' : reconnect ? 'Connect again' : 'Sign in with Google'}
          </GoogleButton>
          <LinkButton
            onClick={() => {
              setAdvanced(true)
              setStep(1)
            }}
          >
            Advanced: use your own Google Cloud project instead
          </LinkButton>
        </section>
      ) : null}

      {step === 1 ? (
        <section className="flex flex-col items-start gap-3">
          <h3 className="text-[15px] font-semibold text-fg">Step 1 — Enable the Google Drive API</h3>
          <p className="max-w-prose text-[13px] text-fg-2">
            Open the Google Drive API page in Google Cloud Console, select (or create) a project, and click the blue <b>Enable</b> button.
          </p>
          <ConsoleLink href={CONSOLE_DRIVE_API}>Open Google Drive API Page</ConsoleLink>
          <div className="flex flex-wrap items-center gap-3">
            <LinkButton onClick={() => setStep(3)}>Already have credentials? Skip to Step 3 →</LinkButton>
            <Button variant="primary" onClick={() => setStep(2)}>
              I Enabled It — Next Step
            </Button>
          </div>
        </section>
      ) : null}

      {step === 2 ? (
        <section className="flex flex-col gap-3">
          <h3 className="text-[15px] font-semibold text-fg">Step 2 — Create a Desktop OAuth Client</h3>
          <p className="text-[13px] text-fg-2">Do these two quick actions in Google Cloud Console (takes ~30 seconds):</p>
          <div className="grid gap-3 md:grid-cols-2">
            <div className="flex flex-col items-start gap-2 rounded-xl border border-line p-3 text-[12.5px] text-fg-2">
              <h4 className="font-semibold text-fg">2a. Publish the Consent Screen</h4>
              <p>
                Under <b>OAuth consent screen → Audience</b>, click <b>Publish app</b> so the status is <b>In production</b>. In “Testing”, Google signs Halvora
                out every 7 days. On sign-in, Google warns the app isn’t verified: it’s your own project, so choose <b>Advanced → Continue</b>.
              </p>
              <ConsoleLink href={CONSOLE_CONSENT_SCREEN}>Open OAuth Consent Screen</ConsoleLink>
            </div>
            <div className="flex flex-col items-start gap-2 rounded-xl border border-line p-3 text-[12.5px] text-fg-2">
              <h4 className="font-semibold text-fg">2b. Create Desktop App Client ID</h4>
              <p>
                Choose Application type: <b>Desktop app</b>, click <b>Create</b>, then click <b>Download JSON</b> (or copy Client ID &amp; Secret).
              </p>
              <ConsoleLink href={CONSOLE_NEW_CLIENT}>Open Create OAuth Client Page</ConsoleLink>
            </div>
          </div>
          <div className="flex flex-wrap gap-2">
            <Button onClick={() => setStep(1)}>← Back</Button>
            <Button variant="primary" onClick={() => setStep(3)}>
              I Created It — Sign In Next
            </Button>
          </div>
        </section>
      ) : null}

      {step === 3 ? (
        <section className="flex flex-col items-start gap-3">
          <h3 className="text-[15px] font-semibold text-fg">Step 3 — Sign in with Google</h3>
          {reconnect ? <ReconnectNote /> : null}
          <p className="max-w-prose text-[13px] text-fg-2">
            {hasCreds
              ? 'OAuth credentials are ready! Click below to authorize Halvora with your Google account.'
              : 'If you clicked "Download JSON", just hit Sign in with Google — we auto-detect it in your Downloads folder.'}
          </p>
          <GoogleButton busy={redirecting} onClick={() => void (hasCreds ? onStart() : onAutoDetect())}>
            {hasCreds ? (reconnect ? 'Connect again' : 'Sign in with Google') : 'Auto-Detect Download & Sign in with Google'}
          </GoogleButton>
          <label className="inline-flex cursor-pointer items-center gap-2 rounded-lg border border-line-strong bg-surface-solid px-3 py-1.5 text-[12.5px] font-medium text-fg focus-within:ring-2 focus-within:ring-accent">
            Select client_secret.json
            <input ref={fileInput} type="file" accept=".json" className="sr-only" onChange={(e) => onFile(e.target.files?.[0])} />
          </label>
          <form onSubmit={onPaste} className="flex w-full max-w-lg flex-col gap-2 rounded-xl border border-line p-3">
            <h4 className="text-[12.5px] font-semibold text-fg">Or paste Client ID &amp; Client Secret</h4>
            <input
              aria-label="Client ID"
              placeholder={CLIENT_ID_PLACEHOLDER}
              value={clientId}
              onChange={(e) => setClientId(e.target.value)}
              spellCheck={false}
              className="h-8 rounded-lg border border-line-strong bg-surface-solid px-2.5 font-mono text-[12px] text-fg"
            />
            <input
              aria-label="Client Secret"
              type="password"
              placeholder={CLIENT_SECRET_PLACEHOLDER}
              value={clientSecret}
              onChange={(e) => setClientSecret(e.target.value)}
              autoComplete="off"
              className="h-8 rounded-lg border border-line-strong bg-surface-solid px-2.5 font-mono text-[12px] text-fg"
            />
            <Button type="submit" variant="primary" size="sm" className="self-start" disabled={redirecting || !clientId.trim() || !clientSecret.trim()}>
              Save &amp; Sign in with Google
            </Button>
          </form>
          <div className="flex flex-wrap gap-2">
            <Button onClick={() => setStep(2)}>← Back</Button>
            {connected ? (
              <Button variant="primary" onClick={() => setStep(4)}>
                Test Connection →
              </Button>
            ) : null}
          </div>
        </section>
      ) : null}

      {step === 4 ? (
        <section className="flex flex-col gap-3">
          <div className="flex flex-wrap items-center gap-3">
            <div className="min-w-0 flex-1">
              <h3 className="text-[15px] font-semibold text-fg">{simple ? 'Google Drive connection' : 'Step 4 — Verify Google Drive Connection'}</h3>
              <p className="text-[13px] text-fg-2">Tests OAuth credentials, sign-in token, Google Drive API status, and cloud folder access.</p>
            </div>
            <Button icon={<RefreshCw size={14} className={testing ? 'animate-spin' : undefined} aria-hidden />} disabled={testing} onClick={() => void runTest()}>
              {testing ? 'Testing…' : 'Run Connection Test'}
            </Button>
          </div>
          <CheckTiles status={status} result={result} />
          {result?.error ? (
            <div role="alert" className="flex flex-col items-start gap-2 rounded-xl border border-danger/30 bg-danger-soft p-3 text-[12.5px] text-fg">
              <p className="text-danger">{result.error}</p>
              {externalUrl(result.help_url) ? (
                <>
                  <ConsoleLink href={externalUrl(result.help_url) ?? ''} variant="danger">
                    Fix Now: Enable Google Drive API
                  </ConsoleLink>
                  <p className="text-fg-2">
                    After clicking Enable in Google Cloud, wait ~10 seconds and click <b>Run Connection Test</b>.
                  </p>
                </>
              ) : null}
            </div>
          ) : null}
          {passed ? (
            <div className="flex flex-wrap items-center gap-3 rounded-xl border border-ok/30 bg-ok-soft p-3 text-[12.5px] font-medium text-fg">
              <span className="flex-1">All 4 checks passed! Google Drive is live and syncing your files.</span>
              <Button variant="primary" size="sm" onClick={openDrive}>
                Open Unified Drive
              </Button>
            </div>
          ) : null}
          {waitingRefusal && connected ? (
            <div role="alert" className="flex flex-col items-start gap-2 rounded-xl border border-warn/30 bg-warn-soft p-3 text-[12.5px] text-fg">
              <p>{waitingRefusal}.</p>
              <p className="text-fg-2">Disconnecting anyway keeps these changes; they go through when you connect this account again.</p>
              <div className="flex flex-wrap gap-2">
                <Button size="sm" variant="danger" onClick={() => void onDisconnect(true)}>
                  Disconnect anyway
                </Button>
                <Button size="sm" onClick={() => setWaitingRefusal(null)}>
                  Stay connected
                </Button>
              </div>
            </div>
          ) : null}
          <div className="flex flex-wrap gap-2">
            <Button onClick={() => setStep(backStep)}>← Back to Sign In</Button>
            {connected ? (
              <Button variant="ghost" onClick={() => void onDisconnect()}>
                Disconnect Account
              </Button>
            ) : null}
          </div>
        </section>
      ) : null}

      {status.gdrive_builtin && status.gdrive_custom ? (
        <p className="text-[12px] text-muted">
          You’re using your own Google Cloud project. <LinkButton onClick={() => void onUseBuiltIn()}>Switch to Halvora’s sign-in</LinkButton> (only while no files
          are stored in the cloud yet).
        </p>
      ) : null}
      {advanced && !status.gdrive_custom ? (
        <p className="text-[12px]">
          <LinkButton
            onClick={() => {
              setAdvanced(false)
              setStep(connected ? 4 : 0)
            }}
          >
            ← Back to simple Google sign-in
          </LinkButton>
        </p>
      ) : null}
    </div>
  )
}

function CheckTiles({ status, result }: { status: Status; result: ConnectionTest | null }) {
  const root = status.config?.gdrive_root_folder || 'Halvora'
  const quota = result?.quota
  const tiles: Array<{ title: string; ok: boolean; detail: string }> = [
    {
      title: 'OAuth Credentials Loaded',
      ok: result ? result.credentials_ok : status.gdrive_has_creds,
      detail: status.gdrive_has_creds ? 'credentials.json ready' : 'Missing credentials',
    },
    {
      title: 'Google Account Signed In',
      ok: result ? result.auth_ok : status.gdrive_connected,
      detail: result?.email || status.gdrive_email || 'Not signed in yet',
    },
    {
      title: 'Google Drive API Enabled',
      ok: !!result?.drive_api_ok,
      detail: quota ? `${formatBytes(quota.free_bytes)} free of ${formatBytes(quota.limit_bytes)}` : result ? 'API check failed — see error below' : 'Click Run Connection Test',
    },
    {
      title: `Cloud Folder "${root}" Ready`,
      ok: !!result?.folder_ok,
      detail: result?.folder_ok ? 'Verified read/write access' : result ? 'Waiting on Drive API' : 'Pending test',
    },
  ]
  return (
    <ul className="grid gap-2 sm:grid-cols-2" aria-label="Connection checks">
      {tiles.map((t) => {
        const state = t.ok ? 'passed' : result ? 'failed' : 'pending'
        return (
          <li
            key={t.title}
            data-state={state}
            className={cx(
              'flex items-start gap-2.5 rounded-xl border p-3',
              state === 'passed' ? 'border-ok/30 bg-ok-soft' : state === 'failed' ? 'border-danger/30 bg-danger-soft' : 'border-line',
            )}
          >
            <span className={cx('mt-0.5', state === 'passed' ? 'text-ok' : state === 'failed' ? 'text-danger' : 'text-muted')} aria-hidden>
              {state === 'passed' ? <Check size={16} strokeWidth={3} /> : state === 'failed' ? <X size={16} strokeWidth={3} /> : <ArrowRight size={16} />}
            </span>
            <div className="min-w-0">
              <p className="text-[12.5px] font-semibold text-fg">{t.title}</p>
              <p className="text-[12px] break-words text-fg-2">{t.detail}</p>
            </div>
          </li>
        )
      })}
    </ul>
  )
}

function ReconnectNote() {
  return (
    <p role="status" className="max-w-prose rounded-lg border border-warn/30 bg-warn-soft px-3 py-2 text-[13px] font-medium text-fg">
      Google no longer accepts Halvora’s sign-in (it was revoked or ran out). Files wait on this computer, none of them lost, and upload once you connect again.
    </p>
  )
}

function GoogleButton({ busy, onClick, children }: { busy: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={busy}
      className="inline-flex h-9 items-center gap-2.5 rounded-lg border border-line-strong bg-surface-solid px-3.5 text-[13px] font-medium text-fg shadow-sm hover:bg-hover disabled:opacity-60"
    >
      {busy ? <LoaderCircle size={16} className="animate-spin" aria-hidden /> : <GoogleMark />}
      {children}
    </button>
  )
}

function GoogleMark() {
  return (
    <svg width="16" height="16" viewBox="0 0 48 48" aria-hidden>
      <path fill="#EA4335" d="M24 9.5c3.54 0 6.71 1.22 9.21 3.6l6.85-6.85C35.9 2.38 30.47 0 24 0 14.62 0 6.51 5.38 2.56 13.22l7.98 6.19C12.43 13.72 17.74 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.98 24.55c0-1.57-.15-3.09-.38-4.55H24v9.02h12.94c-.58 2.96-2.26 5.48-4.78 7.18l7.73 6c4.51-4.18 7.09-10.36 7.09-17.65z" />
      <path fill="#FBBC05" d="M10.53 28.59c-.48-1.45-.76-2.99-.76-4.59s.27-3.14.76-4.59l-7.98-6.19C.92 16.46 0 20.12 0 24c0 3.88.92 7.54 2.56 10.78l7.97-6.19z" />
      <path fill="#34A853" d="M24 48c6.48 0 11.93-2.13 15.89-5.81l-7.73-6c-2.15 1.45-4.92 2.3-8.16 2.3-6.26 0-11.57-4.22-13.47-9.91l-7.98 6.19C6.51 42.62 14.62 48 24 48z" />
    </svg>
  )
}

function LinkButton({ onClick, children }: { onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" onClick={onClick} className="text-[12.5px] font-medium text-accent underline-offset-2 hover:underline">
      {children}
    </button>
  )
}

function ConsoleLink({ href, children, variant = 'secondary' }: { href: string; children: ReactNode; variant?: 'secondary' | 'danger' }) {
  return (
    <a
      href={href}
      target="_blank"
      rel="noopener noreferrer"
      className={cx(
        'inline-flex h-8 items-center gap-1.5 rounded-lg px-3 text-[13px] font-medium',
        variant === 'danger' ? 'bg-danger text-white hover:opacity-90' : 'border border-line-strong bg-surface-solid text-fg hover:bg-hover',
      )}
    >
      {children}
      <ExternalLink size={13} aria-hidden />
    </a>
  )
}
