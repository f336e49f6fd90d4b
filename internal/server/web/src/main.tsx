import { StrictMode } from 'react'
import { flushSync } from 'react-dom'
import { createRoot } from 'react-dom/client'
import './index.css'
import { AppShell } from './shell/AppShell.tsx'

// The built page brings its stylesheet as a print sheet, so the inline
// frame paints without waiting for it. The app waits for it instead, then
// turns it on and renders in one task, so no frame shows the app's content
// unstyled or the inline frame restyled.
function whenStyled(start: () => void) {
  const link = document.getElementById('hv-app-style')
  if (!(link instanceof HTMLLinkElement)) {
    start()
    return
  }
  const go = () => {
    link.media = 'all'
    start()
  }
  if (link.sheet) go()
  else {
    link.addEventListener('load', go, { once: true })
    // A sheet that failed to load is no reason to show nothing.
    link.addEventListener('error', go, { once: true })
  }
}

const root = document.getElementById('root')
if (root) {
  whenStyled(() => {
    const app = createRoot(root)
    flushSync(() =>
      app.render(
        <StrictMode>
          <AppShell />
        </StrictMode>,
      ),
    )
  })
}
