// Desktop utilities of the settings and tray windows (login item, updates, uninstall). The bridge
// actions behind them belong to the desktop application; this hook is their one place.
import { useMemo } from 'react';
import { callDesktop, isDesktop } from '../desktop';

export function useDesktopUtilities() {
  return useMemo(() => ({
    available: isDesktop(),
    call: <T,>(action: string, body?: unknown) => callDesktop<T>(action, body),
  }), []);
}
