// The language preference of the main window and the settings window: kept in this browser, sent
// to the control service, and followed when another window changes it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { callDesktop, isDesktop } from '../desktop';
import {
  applyLanguage,
  isLanguagePreference,
  languageStorageKey,
  loadLanguageTable,
  readLanguagePreference,
  resolveLanguage,
  storeLanguagePreference,
  type LanguagePreference,
} from '../i18n';
import { api } from '../release/api';

export interface LanguagePreferenceController {
  preference: LanguagePreference;
  changing: boolean;
  changeLanguage: (value: LanguagePreference) => Promise<boolean>;
  beginLanguageRefresh: () => (serverValue: unknown) => void;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function useLanguagePreference(onError?: (message: string) => void, applyFirst = true): LanguagePreferenceController {
  const [preference, setPreference] = useState<LanguagePreference>(readLanguagePreference);
  const [changing, setChanging] = useState(false);
  const current = useRef(preference);
  const requests = useRef(0);
  const busy = useRef(false);
  const mounted = useRef(true);
  const reportError = useRef(onError);
  reportError.current = onError;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    current.current = preference;
    applyLanguage(preference);
    storeLanguagePreference(preference);
    if (isDesktop()) callDesktop('language', { language: resolveLanguage(preference) }).catch(() => undefined);
  }, [preference]);

  const adopt = useCallback(async (value: LanguagePreference, request: number) => {
    await loadLanguageTable(value);
    if (!mounted.current || requests.current !== request) return;
    applyLanguage(value);
    current.current = value;
    setPreference(value);
  }, []);

  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key !== languageStorageKey || !isLanguagePreference(event.newValue) || busy.current) return;
      const request = ++requests.current;
      adopt(event.newValue, request).catch((error: unknown) => reportError.current?.(messageOf(error)));
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [adopt]);

  const beginLanguageRefresh = useCallback(() => {
    const counted = requests.current;
    return (serverValue: unknown) => {
      if (requests.current !== counted || busy.current || !isLanguagePreference(serverValue)) return;
      if (serverValue === current.current) return;
      adopt(serverValue, counted).catch((error: unknown) => reportError.current?.(messageOf(error)));
    };
  }, [adopt]);

  const changeLanguage = useCallback(async (value: LanguagePreference) => {
    if (busy.current || value === current.current) return false;
    const previous = current.current;
    const request = ++requests.current;
    busy.current = true;
    setChanging(true);
    try {
      if (applyFirst) await adopt(value, request);
      const reply = await api.setUIPreferences({ language: value });
      if (isLanguagePreference(reply.language)) await adopt(reply.language, request);
      return true;
    } catch (error) {
      await adopt(previous, request).catch(() => undefined);
      reportError.current?.(messageOf(error));
      return false;
    } finally {
      busy.current = false;
      if (mounted.current) setChanging(false);
    }
  }, [adopt, applyFirst]);

  return { preference, changing, changeLanguage, beginLanguageRefresh };
}
