import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin, type Rollup } from 'vite';
import { renderMainWindowShells } from './scripts/main-window-shell.mjs';
import type { Language } from './src/i18n';
import { shellTemplateId } from './src/shell/templateId';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };

// Chunks are named after the window or shared module they carry, so the embedded tree stays the
// same shape from build to build; only the content hashes move.
const sharedChunks: Array<[RegExp, string]> = [
  // The entry chunk: the page's entry and what it needs to ask for everything else, without the UI
  // library. Named explicitly, or the bundler would pull these into whichever chunk imports them
  // first.
  [/\/src\/(boot\.ts|earlyReads\.ts|windows\.ts|signIn\.ts|sessionProof\.ts|storedChoice\.ts|i18n\.ts|i18n\.startup\.ts|desktop\.ts|shell\/(show|templateId)\.ts|frame\/(pages|pageChunks)\.ts|release\/themePreference\.ts)$/, 'index'],
  [/vite\/(preload-helper|modulepreload-polyfill)/, 'index'],
  // The start-up module with the UI library's run time, which every window needs.
  [/\/src\/(main\.tsx|activity\.ts)$/, 'main'],
  [/\/node_modules\/(react|react-dom|scheduler)\//, 'main'],
  [/\/src\/release\//, 'release'],
  [/\/src\/connections\//, 'connections'],
  [/\/src\/select\//, 'Select'],
  [/\/src\/desktopUtilities\//, 'useDesktopUtilities'],
  // Every page's style sheet stands in the main window's one, in the order the pages import it, as
  // with all pages in one chunk: the pages share sheets with rules of the same selectors, and sheets
  // added as pages load would reorder the cascade under the pages already shown.
  [/\/src\/(?!select\/|TrayApp\.css|SettingsApp\.css).*\.css$/, 'App'],
];

type Chunk = Rollup.OutputChunk;
const bundleChunks = (bundle: Rollup.OutputBundle): Chunk[] => Object.values(bundle).flatMap((c) => (c.type === 'chunk' ? [c] : []));
// The chunk that carries the module whose path ends with `source`.
function chunkCarrying(chunks: Chunk[], source: string): Chunk {
  const chunk = chunks.find((c) => Object.keys(c.modules).some((id) => id.endsWith(source)));
  if (!chunk) throw new Error(`no chunk carries ${source}`);
  return chunk;
}

// Every window starts with the start-up module and the UI library's run time, which the page's entry
// asks for only once it runs, after the page has been parsed. The page preloads them (the chunk and
// what it imports), so that their download and compilation start while it is still being parsed.
function preloadStartup(source: string): Plugin {
  return {
    name: 'nimbrel-preload-startup',
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        // The development server serves the modules one by one: nothing to preload.
        if (!context.bundle) return html;
        const chunks = bundleChunks(context.bundle);
        const start = chunkCarrying(chunks, source);
        const files: string[] = [];
        const visit = (file: string) => {
          // The entry is loaded by the page's script element already.
          if (html.includes(`"/${file}"`) || files.includes(file)) return;
          files.push(file);
          for (const imported of chunks.find((c) => c.fileName === file)?.imports ?? []) visit(imported);
        };
        visit(start.fileName);
        return files.map((file) => ({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${file}` }, injectTo: 'head' }));
      },
    },
  };
}

// The main window's first frame, rendered from its components in each language, goes into the page
// as templates that the page's entry puts up while the UI library loads (src/shell/show.ts).
function mainWindowShell(): Plugin {
  return {
    name: 'nimbrel-main-window-shell',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      async handler(html, context) {
        if (!context.bundle) return html;
        const languages: Language[] = ['zh-Hans', 'en'];
        const shells = await renderMainWindowShells(fileURLToPath(new URL('.', import.meta.url)), languages);
        // The frame waits for the main window's style sheets: the page asks for them while it is
        // parsed, not once its entry runs. They are only fetched here, and applied where the main
        // window's chunk asks for them, in its order.
        const chunks = bundleChunks(context.bundle);
        const sheets: string[] = [];
        const visit = (chunk: Chunk | undefined) => {
          if (!chunk) return;
          for (const imported of chunk.imports) visit(chunks.find((c) => c.fileName === imported));
          for (const sheet of chunk.viteMetadata?.importedCss ?? []) if (!sheets.includes(sheet)) sheets.push(sheet);
        };
        visit(chunkCarrying(chunks, '/src/App.tsx'));
        if (sheets.length === 0) throw new Error('the main window has no style sheets');
        return {
          html,
          tags: [
            ...sheets.map((sheet) => ({ tag: 'link', attrs: { rel: 'preload', as: 'style', crossorigin: true, href: `/${sheet}` }, injectTo: 'head' as const })),
            ...languages.map((language) => ({ tag: 'template', attrs: { id: shellTemplateId(language) }, children: shells[language], injectTo: 'body' as const })),
          ],
        };
      },
    },
  };
}

export default defineConfig({
  plugins: [preloadStartup('/src/main.tsx'), mainWindowShell()],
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
