// The theme a window starts with, without the UI library: the page's entry needs it before the
// library has loaded, to put up the main window's first frame in the colours it will keep.
import { readStoredChoice } from '../storedChoice';

export type ThemePreference = 'dark' | 'light' | 'system';
export type Theme = 'dark' | 'light';
export const themeStorageKey = 'nimbrel-theme';

export const isThemePreference = (value: unknown): value is ThemePreference =>
  value === 'dark' || value === 'light' || value === 'system';

export function readThemePreference(): ThemePreference {
  return readStoredChoice(themeStorageKey, isThemePreference, 'system');
}

export const lightQuery = () => (typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: light)') : null);

export function effectiveTheme(preference: ThemePreference, prefersLight: boolean): Theme {
  return preference === 'system' ? (prefersLight ? 'light' : 'dark') : preference;
}
