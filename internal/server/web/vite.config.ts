// The dashboard is built into ../webdist, which the daemon compiles in and
// serves at "/": one script and one stylesheet under /assets/. During
// development, `npm run dev` proxies the API to a daemon on its default
// address, presenting the daemon's own Host and Origin, since the daemon
// refuses requests from any other origin.
//
// The built page's stylesheet does not hold the first paint: the page's
// own inline rules draw the shell's frame at once, the stylesheet arrives
// as a print sheet (which no browser waits for before painting), and the
// app turns it on and starts only once it has loaded (see main.tsx), so no
// real content ever shows unstyled.
/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'

const daemon = 'http://127.0.0.1:8787'

function stylesheetAfterFirstPaint(): Plugin {
  const link = /<link rel="stylesheet"( crossorigin)? href="([^"]+)">/
  return {
    name: 'stylesheet-after-first-paint',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        if (!link.test(html)) throw new Error('the built page has no stylesheet link to take off the first paint')
        return html.replace(link, '<link rel="stylesheet"$1 href="$2" media="print" id="hv-app-style">')
      },
    },
  }
}

export default defineConfig({
  plugins: [react(), tailwindcss(), stylesheetAfterFirstPaint()],
  publicDir: false,
  build: {
    outDir: '../webdist',
    emptyOutDir: true,
    cssCodeSplit: false,
    rollupOptions: {
      // One script and one stylesheet, both named after the page.
      output: { assetFileNames: 'assets/index-[hash][extname]' },
    },
  },
  server: {
    proxy: {
      '/api': {
        target: daemon,
        changeOrigin: true,
        headers: { origin: daemon },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'tools/**/*.test.mjs'],
  },
})
