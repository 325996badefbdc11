// Dark or light theme, per browser, followed across windows.
import { useCallback, useEffect, useState } from 'react';
import { effectiveTheme, isThemePreference, lightQuery, readThemePreference, themeStorageKey, type Theme, type ThemePreference } from './themePreference';

export type { Theme, ThemePreference } from './themePreference';
export { themeStorageKey } from './themePreference';

export function useTheme(): [Theme, (value: ThemePreference | ((current: Theme) => ThemePreference)) => void, ThemePreference, (value: ThemePreference) => void] {
  const [preference, setPreference] = useState<ThemePreference>(readThemePreference);
  const [prefersLight, setPrefersLight] = useState(() => lightQuery()?.matches ?? false);
  const effective: Theme = effectiveTheme(preference, prefersLight);

  useEffect(() => {
    document.documentElement.dataset.theme = effective;
    try {
      window.localStorage.setItem(themeStorageKey, preference);
    } catch {
      // storage refused: the choice lasts for this page
    }
  }, [effective, preference]);

  useEffect(() => {
    const query = lightQuery();
    const onScheme = () => setPrefersLight(query?.matches ?? false);
    query?.addEventListener?.('change', onScheme);
    const onStorage = (event: StorageEvent) => {
      if (event.key === themeStorageKey && isThemePreference(event.newValue)) setPreference(event.newValue);
    };
    window.addEventListener('storage', onStorage);
    return () => {
      query?.removeEventListener?.('change', onScheme);
      window.removeEventListener('storage', onStorage);
    };
  }, []);

  const setTheme = useCallback(
    (value: ThemePreference | ((current: Theme) => ThemePreference)) => {
      setPreference(typeof value === 'function' ? value(effective) : value);
    },
    [effective],
  );
  return [effective, setTheme, preference, setPreference];
}
