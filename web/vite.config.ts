import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The one test file that runs in a process of its own (see `projects`).
const OWN_PROCESS = 'src/components/RestorePendingNotice.test.tsx';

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
    restoreMocks: true,
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 20000,
    // One test file per processor: Vitest's own default keeps one processor
    // free, which on a two-core machine runs the files one at a time.
    maxWorkers: availableParallelism(),
    // Each file still gets its own module graph and its own window, but in a
    // fresh context of a long-lived worker rather than a fresh process: jsdom
    // and the libraries are not loaded again for every file, which on two
    // processors halved the stage (116 s to 60 s). A file that replaces the
    // window's own `location` runs in a process of its own, since a context's
    // window keeps that property fixed.
    projects: [
      { extends: true, test: { name: 'contexts', pool: 'vmForks', include: ['src/**/*.test.{ts,tsx}'], exclude: [OWN_PROCESS] } },
      { extends: true, test: { name: 'processes', pool: 'forks', include: [OWN_PROCESS] } },
    ],
  },
});
