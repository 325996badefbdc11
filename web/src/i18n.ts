// Language choice and translation shared by every window. Texts are written in Simplified Chinese
// in the source; English comes from a table keyed by the Chinese text, loaded the first time English
// is needed. The entry chunk carries only the texts of the first screens.
import { startupMessages } from './i18n.startup';
import { readStoredChoice } from './storedChoice';

export type LanguagePreference = 'system' | 'zh-Hans' | 'en';
export type Language = 'zh-Hans' | 'en';

export const languageStorageKey = 'nimbrel-ui-language';

const messages = new Map<string, string>(Object.entries(startupMessages));
let current: Language = 'zh-Hans';
let englishLoaded = false;
let pendingEnglish: Promise<void> | null = null;
const languageListeners = new Set<(language: Language) => void>();

type EnglishTableLoader = () => Promise<Record<string, string>>;
let loadEnglishTable: EnglishTableLoader = () => import('./i18n.en').then((m) => m.englishMessages);

export function isLanguagePreference(value: unknown): value is LanguagePreference {
  return value === 'system' || value === 'zh-Hans' || value === 'en';
}

export function systemLanguage(): Language {
  const list = navigator.languages && navigator.languages.length > 0
    ? navigator.languages
    : navigator.language ? [navigator.language] : [];
  const first = (list[0] ?? '').toLowerCase();
  return first === 'zh' || first.startsWith('zh-') ? 'zh-Hans' : 'en';
}

export function resolveLanguage(preference: LanguagePreference): Language {
  return preference === 'system' ? systemLanguage() : preference;
}

export function readLanguagePreference(): LanguagePreference {
  return readStoredChoice(languageStorageKey, isLanguagePreference, 'system');
}

export function storeLanguagePreference(preference: LanguagePreference): void {
  try {
    window.localStorage.setItem(languageStorageKey, preference);
  } catch {
    // Private windows may refuse storage; the preference then lasts for this page only.
  }
}

export function loadLanguageTable(preference: LanguagePreference): Promise<void> {
  if (resolveLanguage(preference) !== 'en' || englishLoaded) return Promise.resolve();
  if (!pendingEnglish) {
    pendingEnglish = loadEnglishTable().then(
      (table) => {
        for (const [source, english] of Object.entries(table)) messages.set(source, english);
        englishLoaded = true;
      },
      (error: unknown) => {
        // Forget the failure so that the next call tries again.
        pendingEnglish = null;
        throw error;
      },
    );
  }
  return pendingEnglish;
}

export function applyLanguage(preference: LanguagePreference): void {
  const language = resolveLanguage(preference);
  const changed = language !== current;
  current = language;
  document.documentElement.lang = language;
  if (changed) for (const listener of languageListeners) listener(language);
}

export function currentLanguage(): Language {
  return current;
}

export function subscribeLanguage(listener: (language: Language) => void): () => void {
  languageListeners.add(listener);
  return () => languageListeners.delete(listener);
}

export function formattingLocale(): string {
  return current === 'zh-Hans' ? 'zh-CN' : 'en-US';
}

export function languageName(language: Language): string {
  return language === 'zh-Hans' ? '简体中文' : 'English';
}

export type TranslationValues = Record<string, string | number | boolean | null | undefined>;

// Chinese counts take no plural, English ones do: an English entry "<source>_one" (as i18next names
// it) is the form for a count of exactly one, and the plain entry serves every other count.
export const singularSuffix = '_one';

// A text with several counts names the word of each in place: "{{devices|device|devices}}" is
// "device" when the value devices is 1, else "devices".
const pluralForm = /\{\{([A-Za-z0-9_]+)\|([^|}]*)\|([^}]*)\}\}/g;

export function translate(text: string, values?: TranslationValues): string {
  const singular = current === 'en' && values?.count === 1 ? messages.get(text + singularSuffix) : undefined;
  const base = singular ?? (current === 'en' ? messages.get(text) ?? text : text);
  if (!base.includes('{{')) return base;
  return base.replace(pluralForm, (_form, name: string, one: string, other: string) => (Number(values?.[name]) === 1 ? one : other))
    .replace(/\{\{([A-Za-z0-9_]+)\}\}/g, (placeholder, name: string) => {
      const value = values?.[name];
      return value === undefined || value === null ? placeholder : String(value);
    });
}

// Test seam: replaces the loader of the English table and forgets what was loaded.
export function resetLanguageStateForTest(loader?: EnglishTableLoader): void {
  loadEnglishTable = loader ?? (() => import('./i18n.en').then((m) => m.englishMessages));
  messages.clear();
  for (const [source, english] of Object.entries(startupMessages)) messages.set(source, english);
  englishLoaded = false;
  pendingEnglish = null;
  current = 'zh-Hans';
}
