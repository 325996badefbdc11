import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };

// Chunks are named after the window or shared module they carry, so the embedded tree stays the
// same shape from build to build; only the content hashes move.
const sharedChunks: Array<[RegExp, string]> = [
  // The entry chunk: start-up code, its shared functions and the UI library's run time. Named
  // explicitly, or the bundler would pull them into whichever shared chunk imports them first.
  [/\/src\/(main\.tsx|i18n\.ts|i18n\.startup\.ts|activity\.ts|desktop\.ts)$/, 'index'],
  [/\/node_modules\/(react|react-dom|scheduler)\//, 'index'],
  [/vite\/(preload-helper|modulepreload-polyfill)/, 'index'],
  [/\/src\/release\//, 'release'],
  [/\/src\/connections\//, 'connections'],
  [/\/src\/select\//, 'Select'],
  [/\/src\/desktopUtilities\//, 'useDesktopUtilities'],
];

export default defineConfig({
  define: { __APP_VERSION__: JSON.stringify(pkg.version) },
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'es2021',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks(id) {
          for (const [pattern, name] of sharedChunks) if (pattern.test(id)) return name;
          return undefined;
        },
      },
    },
  },
  // `npx vite` serves the pages from source and passes the API to a control service running on its
  // default loopback address.
  server: {
    host: '127.0.0.1',
    proxy: {
      '/api': { target: 'http://127.0.0.1:61767', changeOrigin: true },
      '/bootstrap': { target: 'http://127.0.0.1:61767', changeOrigin: true },
    },
  },
});
