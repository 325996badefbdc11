import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyLanguage,
  currentLanguage,
  formattingLocale,
  isLanguagePreference,
  loadLanguageTable,
  readLanguagePreference,
  resetLanguageStateForTest,
  resolveLanguage,
  systemLanguage,
  translate,
} from './i18n';
import { englishMessages } from './i18n.en';
import { startupMessages } from './i18n.startup';

beforeEach(() => {
  resetLanguageStateForTest();
  window.localStorage.clear();
});
afterEach(() => vi.unstubAllGlobals());

function setLanguages(list: string[]) {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(list);
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(list[0] ?? '');
}

describe('language choice', () => {
  it.each([
    [['zh-TW', 'en'], 'zh-Hans'],
    [['ZH'], 'zh-Hans'],
    [['zh-Hans-CN'], 'zh-Hans'],
    [['fr-FR', 'zh-CN'], 'en'],
    [['zhx'], 'en'],
    [[], 'en'],
  ])('system languages %j resolve to %s', (list, language) => {
    setLanguages(list);
    expect(systemLanguage()).toBe(language);
    expect(resolveLanguage('system')).toBe(language);
    expect(resolveLanguage('en')).toBe('en');
  });

  it.each([
    ['en', 'en'],
    ['zh-Hans', 'zh-Hans'],
    ['system', 'system'],
    ['zh-CN', 'system'],
    [null, 'system'],
  ])('stored %s reads as %s', (stored, preference) => {
    if (stored !== null) window.localStorage.setItem('nimbrel-ui-language', stored);
    expect(readLanguagePreference()).toBe(preference);
    expect(isLanguagePreference(stored)).toBe(stored === preference);
  });

  it('sets the page language and the formatting locale', () => {
    applyLanguage('en');
    expect([document.documentElement.lang, formattingLocale(), currentLanguage()]).toEqual(['en', 'en-US', 'en']);
    applyLanguage('zh-Hans');
    expect([document.documentElement.lang, formattingLocale()]).toEqual(['zh-Hans', 'zh-CN']);
  });
});

describe('translate', () => {
  it.each([
    ['删除来源 {{name}}', undefined, '删除来源 {{name}}'],
    ['删除来源 {{name}}', { name: '家里' }, '删除来源 家里'],
    ['{{a}}{{a}} {{b_2}}', { a: 1, b_2: 0 }, '11 0'],
    ['{{ name }} {{na-me}}', { name: 'x' }, '{{ name }} {{na-me}}'],
    ['{{name}}', { name: '{{name}}' }, '{{name}}'],
    ['{{name}}', { name: null }, '{{name}}'],
  ])('fills %s with %j', (text, values, expected) => {
    expect(translate(text, values)).toBe(expected);
  });

  it('uses the English entry, else the source text, once English is applied', async () => {
    await loadLanguageTable('en');
    applyLanguage('en');
    expect(translate('已用时 {{seconds}} 秒', { seconds: 3 })).toBe('Elapsed 3 s');
    expect(translate('没有这条')).toBe('没有这条');
    applyLanguage('zh-Hans');
    expect(translate('已用时 {{seconds}} 秒', { seconds: 3 })).toBe('已用时 3 秒');
  });

  it('words each of several counts by its own value', async () => {
    resetLanguageStateForTest(async () => ({
      '{{a}} 台 · {{b}} 个': '{{a}} {{a|device|devices}} · {{b}} {{b|connection|connections}}',
    }));
    await loadLanguageTable('en');
    applyLanguage('en');
    expect([[1, 2], [2, 1], [0, 0]].map(([a, b]) => translate('{{a}} 台 · {{b}} 个', { a, b }))).toEqual([
      '1 device · 2 connections',
      '2 devices · 1 connection',
      '0 devices · 0 connections',
    ]);
  });

  it('takes the English form for a count of one where the table has one', async () => {
    await loadLanguageTable('en');
    applyLanguage('en');
    const cases: Array<[string, number, string]> = [
      ['{{count}} 个连接', 1, '1 connection'],
      ['{{count}} 个连接', 2, '2 connections'],
      ['{{count}} 个连接', 0, '0 connections'],
      ['策略组 {{count}}', 1, '1 group'],
      ['个连接', 1, 'connection'],
      ['{{count}} 秒', 1, '1 s'],
    ];
    for (const [text, count, english] of cases) expect(translate(text, { count })).toBe(english);
    applyLanguage('zh-Hans');
    expect(translate('{{count}} 个连接', { count: 1 })).toBe('1 个连接');
  });
});

describe('loadLanguageTable', () => {
  it('loads once for all callers, loads nothing for Chinese, and retries after a failure', async () => {
    const loader = vi.fn()
      .mockRejectedValueOnce(new Error('chunk failed'))
      .mockResolvedValueOnce({ '你好': 'Hello' });
    resetLanguageStateForTest(loader);
    await loadLanguageTable('zh-Hans');
    expect(loader).not.toHaveBeenCalled();
    await expect(Promise.all([loadLanguageTable('en'), loadLanguageTable('en')])).rejects.toThrow('chunk failed');
    expect(loader).toHaveBeenCalledTimes(1);
    await Promise.all([loadLanguageTable('en'), loadLanguageTable('en')]);
    await loadLanguageTable('en');
    expect(loader).toHaveBeenCalledTimes(2);
    applyLanguage('en');
    expect(translate('你好')).toBe('Hello');
  });
});

// Every Chinese text of the GUI must have its English entry, or English users see Chinese.
describe('English table', () => {
  const sources: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !/^i18n\./.test(name)) sources.push(path);
    }
  };
  walk(join(__dirname));
  const untranslated = new Set(['简体中文']);

  it('covers every Chinese literal of the sources', () => {
    const missing: string[] = [];
    for (const path of sources) {
      for (const match of readFileSync(path, 'utf8').matchAll(/'((?:[^'\\\n]|\\.)*[\u4e00-\u9fff](?:[^'\\\n]|\\.)*)'/g)) {
        if (!untranslated.has(match[1]) && !Object.hasOwn(englishMessages, match[1])) missing.push(`${path}: ${match[1]}`);
      }
    }
    expect(missing).toEqual([]);
  });

  it('agrees with the start-up subset and keeps the placeholders', () => {
    for (const [source, english] of Object.entries(startupMessages)) expect(englishMessages[source]).toBe(english);
    for (const [source, english] of Object.entries(englishMessages)) {
      const names = (t: string) => [...t.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
      expect(names(english), source).toEqual(names(source));
    }
  });
});
