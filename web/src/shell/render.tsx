// Renders the main window's first frame at build time, as the page shows it before its first
// answer: the page's entry puts it up while the UI library is still loading, and the library's first
// render replaces it with the same markup.
import { renderToStaticMarkup } from 'react-dom/server';
import { App } from '../App';
import { applyLanguage, loadLanguageTable, type Language } from '../i18n';

export async function renderMainWindow(language: Language): Promise<string> {
  await loadLanguageTable(language);
  applyLanguage(language);
  // The server renderer leads with preload hints for the frame's images; a page's first render makes
  // none, and the page itself already asks for those images.
  return renderToStaticMarkup(<App />).replace(/^(<link rel="preload"[^>]*>)+/, '');
}
