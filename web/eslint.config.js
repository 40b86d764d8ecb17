// The interface's lint: ESLint's and TypeScript's recommended rules and the
// React hooks rules (the order and dependencies of hooks, and what a component
// may do while it renders). `npm run lint` runs it, and so does `make test`.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', 'test-results/', 'playwright-report/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: { ...reactHooks.configs['recommended-latest'].rules },
  },
  {
    // The end-to-end runs and benchmarks run in Node and hand functions to
    // the page, which run there: both kinds of names are defined.
    files: ['e2e/**/*.mjs', 'bench/**/*.mjs', '*.js', '*.ts'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    // A test's probe component hands the hook's value it renders to the test
    // body through a variable of the test file: that is how the test reads it.
    files: ['src/**/*.test.{ts,tsx}'],
    rules: { 'react-hooks/globals': 'off' },
  },
  {
    rules: {
      // A name starting with "_" is a parameter or element kept for its
      // position (a callback's signature, a skipped tuple element).
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', destructuredArrayIgnorePattern: '^_' },
      ],
    },
  },
);
