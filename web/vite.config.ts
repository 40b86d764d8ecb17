import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The built files are embedded in the core and served under a content security
// policy that admits scripts from our own origin only: the build must emit no
// inline script and nothing that evaluates text as code.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    sourcemap: false,
    modulePreload: { polyfill: true },
    rollupOptions: {
      output: {
        // Stable, readable export names let end-to-end tests import the real
        // bridge module from the running page.
        minifyInternalExports: false,
        manualChunks(id) {
          if (/node_modules\/(react|react-dom|react-router|scheduler|cookie|set-cookie-parser)\//.test(id)) return 'vendor';
          if (id.endsWith('/src/lib/bridge.ts')) return 'bridge';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 20000,
    // One test file per processor: Vitest's own default keeps one processor
    // free, which on a two-core machine runs the files one at a time.
    maxWorkers: availableParallelism(),
  },
});
