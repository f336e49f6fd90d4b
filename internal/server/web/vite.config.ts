// The dashboard is built into ../webdist, which the daemon compiles in and
// serves at "/": one script and one stylesheet under /assets/. During
// development, `npm run dev` proxies the API to a daemon on its default
// address, presenting the daemon's own Host and Origin, since the daemon
// refuses requests from any other origin.
/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'

const daemon = 'http://127.0.0.1:8787'

export default defineConfig({
  plugins: [react(), tailwindcss()],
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
