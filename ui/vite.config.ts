import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The page is served from inside the executable under a strict CSP
// (script-src 'self'), so the build must not emit any inline script.
export default defineConfig({
  base: '/',
  plugins: [react()],
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // The machines that run the suite are small and shared; a busy one
    // must not turn a slow render into a failure.
    testTimeout: 20000,
  },
});
