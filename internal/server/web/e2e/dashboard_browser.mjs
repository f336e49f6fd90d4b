// Headless Chromium on the dashboard, shared by the page tests (the web
// app's own, against a fixture server, and the daemon's): one set of
// browser switches, page errors and console errors collected, and a wait
// for a test id to show a text. The caller brings playwright-core's
// chromium, since each test finds the package its own way.
export const CHROMIUM = '/usr/bin/chromium'

// Opens http://127.0.0.1:<port>/ in a fresh browser with its profile in
// profileDir; the caller closes context. Throws (with the browser closed)
// when the page does not answer 200.
export async function openDashboard(chromium, profileDir, port) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  try {
    const page = context.pages()[0] ?? (await context.newPage())
    const problems = []
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(`console error: ${m.text()}`)
    })

    const url = `http://127.0.0.1:${port}/`
    const res = await page.goto(url, { timeout: 60000 })
    if (res?.status() !== 200) throw new Error(`GET ${url} answered ${res?.status()}`)

    const expectText = async (testId, text) => {
      // A loaded two-core machine can take seconds over the first answers.
      await page.getByTestId(testId).filter({ hasText: text }).waitFor({ timeout: 30000 })
    }
    return { context, page, problems, expectText }
  } catch (e) {
    await context.close().catch(() => {})
    throw e
  }
}
