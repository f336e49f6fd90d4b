// The contract test runs apart from the unit tests: it starts the daemon
// named by HALVORA_BIN (CTest passes it).
import { defineConfig } from 'vitest/config'

export default defineConfig({
  test: {
    environment: 'node',
    include: ['src/**/*.daemon-test.mjs'],
    testTimeout: 30000,
  },
})
