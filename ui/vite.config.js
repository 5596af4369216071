import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

const here = import.meta.dirname;

// The pages are served by the native shell from an embedded table (tervo://localhost/<page>.html,
// everything else under /assets/). Their security policy allows no inline script, so nothing may
// be injected into the HTML, and every font and picture must stay a file of its own.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        widget: resolve(here, 'widget.html'),
        setup: resolve(here, 'setup.html'),
        settings: resolve(here, 'settings.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        // The level bars are a module of their own (the setup page shows them too), and the shell
        // interface travels with the shared module that every page loads.
        manualChunks(id) {
          if (id.endsWith('/src/bars/bars.js')) return 'bars';
          if (id.endsWith('/src/shell/api.js') || id.endsWith('/src/shared/shared.js')) return 'shared';
          return undefined;
        },
      },
    },
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'happy-dom',
  },
});
