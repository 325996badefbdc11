// Build step, called by the bundler's page transform: renders the main window's first frame from its
// own components, once per language, in a document as a wide browser tab on the dashboard sees it
// before its first answer. The page's entry puts the frame up while the UI library loads.
import { JSDOM } from 'jsdom';
import { createServer } from 'vite';

const globalsUsed = ['window', 'document', 'navigator', 'localStorage', 'location', 'HTMLElement', 'Node', 'CustomEvent', 'Event'];

export async function renderMainWindowShells(root, languages) {
  const dom = new JSDOM('<!doctype html><html><head></head><body><div id="root"></div></body></html>', {
    url: 'http://127.0.0.1/dashboard',
  });
  const { window } = dom;
  // jsdom has no media queries: the window is wide, and the theme is no part of the markup.
  window.matchMedia = (media) => ({ matches: false, media, addEventListener() {}, removeEventListener() {} });
  const saved = globalsUsed.map((name) => [name, Object.getOwnPropertyDescriptor(globalThis, name)]);
  for (const name of globalsUsed) {
    Object.defineProperty(globalThis, name, { value: name === 'window' ? window : window[name], configurable: true, writable: true });
  }
  const server = await createServer({
    root,
    logLevel: 'error',
    server: { middlewareMode: true, hmr: false, ws: false },
    appType: 'custom',
  });
  try {
    const { renderMainWindow } = await server.ssrLoadModule('/src/shell/render.tsx');
    const shells = {};
    for (const language of languages) shells[language] = await renderMainWindow(language);
    return shells;
  } finally {
    await server.close();
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(globalThis, name, descriptor);
      else delete globalThis[name];
    }
    window.close();
  }
}
