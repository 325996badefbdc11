// The main window's first frame, put up by the page's entry before the UI library has loaded. The
// build renders the frame from the main window's own components (the page's templates, one per
// language); the library's first render then replaces it with the same markup. It stands only where
// that first render is known to be this frame: a browser tab on the dashboard, wide enough for the
// sidebar, signed in, with the window's style sheets loaded.
import { applyLanguage, readLanguagePreference, resolveLanguage } from '../i18n';
import { narrowWindowQuery, pageFromPath } from '../frame/pages';
import { effectiveTheme, lightQuery, readThemePreference } from '../release/themePreference';
import { grantsSession, type SignInReply } from '../signIn';
import { shellTemplateId } from './templateId';

function shellTemplate(): HTMLTemplateElement | null {
  if (window.location.search !== '' || pageFromPath(window.location.pathname) !== 'dashboard') return null;
  if (typeof window.matchMedia !== 'function' || window.matchMedia(narrowWindowQuery).matches) return null;
  const element = document.getElementById(shellTemplateId(resolveLanguage(readLanguagePreference())));
  return element instanceof HTMLTemplateElement ? element : null;
}

// The loopback listener signs every page in (the bootstrap link's cookie): its session answer says
// so without looking, and a tab there goes straight to the main window. Elsewhere the answer decides.
const loopbackHosts = new Set(['127.0.0.1', 'localhost']);
export const cameFromLoopback = () => loopbackHosts.has(window.location.hostname);

// Resolves once every style sheet the page has asked for so far has loaded or failed.
function styleSheetsLoaded(): Promise<void> {
  const links = Array.from(document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]'));
  return Promise.all(
    links.map((link) =>
      link.sheet
        ? undefined
        : new Promise<void>((resolve) => {
            link.addEventListener('load', () => resolve(), { once: true });
            link.addEventListener('error', () => resolve(), { once: true });
          }),
    ),
  ).then(() => undefined);
}

// How long the UI library's load waits at most for the frame to be painted.
const paintWait = 100;

// The start-up screen the frame stands in for, kept for a start-up that fails after all.
let startupScreen: Node[] | null = null;

export function takeDownMainWindowShell(): void {
  if (!startupScreen) return;
  document.getElementById('root')?.replaceChildren(...startupScreen);
  startupScreen = null;
}

// Puts the frame up when it stands, and resolves once it has been painted (or at once when it does
// not stand): whether it is up. `askSession` asks the session question (and what goes out with it)
// and gives its answer; on the loopback listener the frame needs no answer, and the question (the
// page's first requests and an address change) waits until the frame is in the page, so that the
// frame is drawn in the first frame the page draws, while the answers are on their way.
// `loopback`: whether the page came from there.
export async function putUpMainWindowShell(
  askSession: () => Promise<SignInReply> | null,
  loopback = cameFromLoopback(),
): Promise<boolean> {
  const template = shellTemplate();
  const root = document.getElementById('root');
  const session = !template || !root || !loopback ? askSession() : null;
  if (!template || !root) return false;
  const [reply] = await Promise.all([session?.catch(() => undefined), styleSheetsLoaded()]);
  if (!loopback && (!reply || !grantsSession(reply))) return false;
  const language = readLanguagePreference();
  // What the main window's first render and its effects would set on the document.
  applyLanguage(language);
  document.documentElement.dataset.theme = effectiveTheme(readThemePreference(), lightQuery()?.matches ?? false);
  startupScreen = Array.from(root.childNodes);
  root.replaceChildren(template.content.cloneNode(true));
  if (loopback) askSession();
  // The UI library's load is one long task: the frame is painted before it starts. A tab in the
  // background draws no frames, and must not wait for one.
  await new Promise<void>((resolve) => {
    const fallback = setTimeout(resolve, paintWait);
    requestAnimationFrame(() => setTimeout(() => {
      clearTimeout(fallback);
      resolve();
    }, 0));
  });
  return true;
}
