// The desktop window's page-start script in headless Chromium, with the
// window's message handlers stubbed: which places drag the window, that
// "drag" is sent only on a change and cleared when the pointer leaves, and
// that "theme" reports the stored choice on load and on a real change of
// the page's class only.
//
// usage: node app_injected_script.mjs <web app folder> <injected_script.js>
import { existsSync, readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { resolve } from 'node:path'
import { pathToFileURL } from 'node:url'

const [webDir, scriptPath] = process.argv.slice(2)
if (!webDir || !scriptPath) {
  console.error('usage: app_injected_script.mjs <web app folder> <injected_script.js>')
  process.exit(2)
}
const { CHROMIUM } = await import(pathToFileURL(resolve(webDir, 'e2e/dashboard_browser.mjs')).href)
if (!existsSync(CHROMIUM)) {
  console.error(`FAIL: ${CHROMIUM} is not installed; run scripts/install-deps`)
  process.exit(1)
}
const { chromium } = createRequire(resolve(webDir, 'package.json'))('playwright-core')
const injected = readFileSync(scriptPath, 'utf8')

// Records what the script posts, the way the window's handlers receive it.
const stub = `window.__posted = [];
window.webkit = { messageHandlers: {
  drag: { postMessage: (b) => window.__posted.push(['drag', b]) },
  theme: { postMessage: (b) => window.__posted.push(['theme', b]) },
} };`

const page = `<!doctype html><html><head><title>t</title></head><body style="margin:0">
<aside style="position:fixed;left:0;top:0;width:200px;height:100vh">
  <div id="aside-top" style="height:60px">brand</div>
  <div id="aside-low" style="height:200px">nav</div>
</aside>
<div style="margin-left:200px">
  <header id="header" style="height:60px">Title
    <button id="header-button">Scan</button>
    <span id="no-drag" data-no-drag>menu</span>
    <div role="tab" id="tab">Tab</div>
  </header>
  <main id="main" style="height:600px">content</main>
</div></body></html>`

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
})
let failed = false
const check = (ok, what) => {
  if (!ok) {
    failed = true
    console.error(`FAIL: ${what}`)
  }
}
try {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } })
  const p = await context.newPage()
  const errors = []
  p.on('pageerror', (e) => errors.push(e.message))
  await p.addInitScript(stub)
  await p.addInitScript({ content: `try { localStorage.setItem('hv-theme', 'dark') } catch (e) {}` })
  await p.addInitScript(injected)
  await p.route('http://app.test/', (r) => r.fulfill({ contentType: 'text/html', body: page }))
  await p.goto('http://app.test/')

  const posted = () => p.evaluate(() => window.__posted.slice())
  check((await p.evaluate(() => document.documentElement.classList.contains('desktop-app'))), 'class desktop-app')
  check(
    (await p.evaluate(() => getComputedStyle(document.querySelector('aside > div')).paddingTop)) === '44px',
    'the sidebar top is padded for the window buttons',
  )
  check(JSON.stringify(await posted()) === JSON.stringify([['theme', 'dark']]), `theme on load: ${JSON.stringify(await posted())}`)

  // Where the pointer goes, and the drag value the window should hold.
  const center = async (sel) => {
    const b = await p.locator(sel).boundingBox()
    return [b.x + b.width / 2, b.y + Math.min(b.height / 2, 10)]
  }
  const moves = [
    ['#main', false],
    ['#header', true],
    ['#header-button', false],
    ['#no-drag', false],
    ['#tab', false],
    ['#header', true],
    ['#aside-top', true],
    ['#aside-low', false],
  ]
  await p.evaluate(() => (window.__posted.length = 0))
  let want = []
  let last = false
  for (const [sel, drags] of moves) {
    const [x, y] = await center(sel)
    await p.mouse.move(x, y)
    if (drags !== last) want.push(['drag', drags])
    last = drags
  }
  check(JSON.stringify(await posted()) === JSON.stringify(want), `drag messages ${JSON.stringify(await posted())}, want ${JSON.stringify(want)}`)

  // Leaving the page over the header clears the drag.
  await p.mouse.move(...(await center('#header')))
  await p.evaluate(() => (window.__posted.length = 0))
  await p.evaluate(() => document.documentElement.dispatchEvent(new MouseEvent('mouseleave')))
  check(JSON.stringify(await posted()) === JSON.stringify([['drag', false]]), `leave: ${JSON.stringify(await posted())}`)

  // The theme is reported on a real change of the class, not on a write
  // of the same value.
  await p.evaluate(() => (window.__posted.length = 0))
  await p.evaluate(() => {
    document.documentElement.setAttribute('class', document.documentElement.getAttribute('class'))
  })
  await p.evaluate(() => new Promise((r) => setTimeout(r, 50)))
  check((await posted()).length === 0, `unchanged class sent ${JSON.stringify(await posted())}`)
  await p.evaluate(() => {
    localStorage.removeItem('hv-theme')
    document.documentElement.classList.add('dark')
  })
  await p.waitForFunction(() => window.__posted.length > 0)
  check(JSON.stringify(await posted()) === JSON.stringify([['theme', 'system']]), `theme change: ${JSON.stringify(await posted())}`)

  // Outside the app there are no handlers: the script must not break the page.
  const plain = await context.newPage()
  plain.on('pageerror', (e) => errors.push(`without handlers: ${e.message}`))
  await plain.addInitScript(injected)
  await plain.route('http://app.test/', (r) => r.fulfill({ contentType: 'text/html', body: page }))
  await plain.goto('http://app.test/')
  await plain.mouse.move(...(await (async () => {
    const b = await plain.locator('#header').boundingBox()
    return [b.x + 50, b.y + 10]
  })()))
  check(errors.length === 0, `page errors: ${errors.join('; ')}`)
} catch (e) {
  failed = true
  console.error(`FAIL: ${e.stack || e.message}`)
} finally {
  await browser.close()
}
if (!failed) console.log('ok: injected script messages')
process.exit(failed ? 1 : 0)
