// The code of every page but the dashboard, loaded when the page is first shown: the main window's
// first load carries the frame and the dashboard only. Kept free of the UI library, so that the
// page's entry can ask for the page a window opens on beside the main window's chunk.
import type { ComponentType } from 'react';
import type { ConnectionView } from '../connections/connections';
import type { PageId } from './pages';
import type { PageProps } from './types';

export type OnDemandPageId = Exclude<PageId, 'dashboard'>;
export type OnDemandPageProps = PageProps & {
  view: ConnectionView;
  setView: (update: (view: ConnectionView) => ConnectionView) => void;
};
type PageComponent = ComponentType<OnDemandPageProps>;

// A page added to the sidebar without a loader here does not type-check. Their order here is the
// order of their style sheets in the main window's sheet.
const loaders: Record<OnDemandPageId, () => Promise<PageComponent>> = {
  connections: () => import('../dashboard/ConnectionsPage').then((m) => m.ConnectionsPage),
  network: () => import('../dashboard/NetworkPage').then((m) => m.NetworkPage),
  sources: () => import('../sources/SourcesPage').then((m) => m.SourcesPage),
  connectivity: () => import('../connectivity/ConnectivityPage').then((m) => m.ConnectivityPage),
  diagnostics: () => import('../diagnostics/DiagnosticsPage').then((m) => m.DiagnosticsPage),
  policies: () => import('../policies/PoliciesPage').then((m) => m.PoliciesPage),
  devices: () => import('../devices/DevicesPage').then((m) => m.DevicesPage),
};

export const isOnDemandPage = (page: PageId): page is OnDemandPageId => page !== 'dashboard';

const loading = new Map<OnDemandPageId, Promise<PageComponent>>();
const loaded = new Map<OnDemandPageId, PageComponent>();

// Loads a page's code once; a failed load is forgotten, so that the next call tries again.
export function loadPage(page: OnDemandPageId): Promise<PageComponent> {
  let pending = loading.get(page);
  if (!pending) {
    pending = loaders[page]().then(
      (component) => {
        loaded.set(page, component);
        return component;
      },
      (error: unknown) => {
        loading.delete(page);
        throw error;
      },
    );
    loading.set(page, pending);
  }
  return pending;
}

// The page's component once its code has loaded.
export function loadedPage(page: OnDemandPageId): PageComponent | undefined {
  return loaded.get(page);
}

// Every page's code, for a window that has shown its first page and is otherwise idle.
export function loadEveryPage(): void {
  for (const page of Object.keys(loaders) as OnDemandPageId[]) loadPage(page).catch(() => undefined);
}
