// The pages this area gives the main window.
import type { ComponentType } from 'react';
import type { PageProps } from '../frame/types';
import type { PageId } from '../frame/pages';
import { ConnectivityPage } from '../connectivity/ConnectivityPage';
import { DiagnosticsPage } from '../diagnostics/DiagnosticsPage';
import { PoliciesPage } from '../policies/PoliciesPage';
import { DevicesPage } from './DevicesPage';

export const devicePages: Partial<Record<PageId, ComponentType<PageProps>>> = {
  devices: DevicesPage,
  policies: PoliciesPage,
  connectivity: ConnectivityPage,
  diagnostics: DiagnosticsPage,
};
