// The dashboard is built into ../webdist, which the daemon compiles in and
// serves at "/". During development, `npm run dev` proxies the API to a
// daemon running on its default address.
import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    outDir: '../webdist',
    emptyOutDir: true,
  },
  server: {
    proxy: { '/api': 'http://127.0.0.1:8787' },
  },
})
