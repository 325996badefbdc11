// The pages this area gives the main window.
import type { ComponentType } from 'react';
import type { PageProps } from '../frame/types';
import type { PageId } from '../frame/pages';
import { ConnectivityPage } from '../connectivity/ConnectivityPage';
import { DiagnosticsPage } from '../diagnostics/DiagnosticsPage';
import { PoliciesPage } from '../policies/PoliciesPage';
import { DevicesPage } from './DevicesPage';

// Every page the frame does not draw itself: a page added to the sidebar without a component here
// does not type-check.
export const devicePages: Record<Exclude<PageId, 'dashboard' | 'network' | 'connections' | 'sources'>, ComponentType<PageProps>> = {
  devices: DevicesPage,
  policies: PoliciesPage,
  connectivity: ConnectivityPage,
  diagnostics: DiagnosticsPage,
};
