// Which application a window runs, and what it shows when none can start. Loaded with the page's
// entry, before the UI library: nothing here may need it.
import type { ComponentType } from 'react';
import { isOnDemandPage, loadPage } from './frame/pageChunks';
import { pageFromPath } from './frame/pages';
import { takeDownMainWindowShell } from './shell/show';

export type AppComponent = ComponentType;

// The main window's chunk, loaded once; a failed load is forgotten, so that the next call tries again.
// The code of the page it opens on loads beside it, and the window waits for it, so that its first
// frame shows that page; a page that fails to load is the page boundary's to show.
let mainWindow: Promise<AppComponent> | null = null;
let loadedMainWindow: AppComponent | undefined;
export function loadMainWindow(): Promise<AppComponent> {
  const page = pageFromPath(window.location.pathname);
  mainWindow ??= Promise.all([import('./App'), isOnDemandPage(page) ? loadPage(page).catch(() => undefined) : undefined]).then(
    ([m]) => (loadedMainWindow = m.App),
    (error: unknown) => {
      mainWindow = null;
      throw error;
    },
  );
  return mainWindow;
}

// The main window if its chunk has loaded already.
export function mainWindowIfLoaded(): AppComponent | undefined {
  return loadedMainWindow;
}

// Whether a window shows the main window (in a browser tab, once signed in).
export function isMainWindow(desktop: boolean, path: string): boolean {
  return !desktop || !['/desktop-tray', '/desktop-tray-menu', '/desktop-settings'].includes(path);
}

export function chooseApplication(desktop: boolean, path: string): Promise<AppComponent> {
  if (desktop) {
    if (path === '/desktop-tray') return import('./TrayApp').then((m) => m.TrayApp);
    if (path === '/desktop-tray-menu') return import('./TrayApp').then((m) => m.TrayMenuApp);
    if (path === '/desktop-settings') return import('./SettingsApp').then((m) => m.SettingsApp);
    return loadMainWindow();
  }
  // A browser tab almost always goes on to the main window: its chunk loads beside the browser
  // entry's instead of after it has rendered, and the browser entry's own import of it finds it.
  loadMainWindow().catch(() => undefined);
  return import('./BrowserApp').then((m) => m.BrowserApp);
}

export function showStartupError(): void {
  takeDownMainWindowShell();
  document.getElementById('startup-error')?.removeAttribute('hidden');
}
