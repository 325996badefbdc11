import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { languageStorageKey, resetLanguageStateForTest } from '../i18n';
import { themeStorageKey } from '../release/themePreference';
import type { SignInReply } from '../signIn';
import { putUpMainWindowShell, takeDownMainWindowShell } from './show';

const page = `
  <div id="root"><div class="startup"><p id="startup-error" hidden>start-up</p></div></div>
  <template id="main-window-shell-zh-Hans"><div class="app"><ul class="nav-list"><li>总览</li></ul></div></template>
  <template id="main-window-shell-en"><div class="app"><ul class="nav-list"><li>Overview</li></ul></div></template>`;

// A window of the given width class whose colour scheme is light.
function stubWindow({ narrow = false, light = true } = {}) {
  vi.stubGlobal('matchMedia', (media: string) => ({
    matches: media.includes('max-width') ? narrow : light,
    media,
    addEventListener() {},
    removeEventListener() {},
  }));
}

const answer = (body: unknown, ok = true): Promise<SignInReply> => Promise.resolve({ ok, status: ok ? 200 : 503, body });
const local = () => answer({ mode: 'local' });
const rootText = () => document.getElementById('root')?.textContent?.trim();

beforeEach(() => {
  resetLanguageStateForTest();
  window.localStorage.clear();
  window.localStorage.setItem(languageStorageKey, 'zh-Hans');
  document.body.innerHTML = page;
  delete document.documentElement.dataset.theme;
  window.history.replaceState(null, '', '/dashboard');
  stubWindow();
});
afterEach(() => {
  takeDownMainWindowShell();
  vi.unstubAllGlobals();
});

describe('the main window frame put up before the UI library', () => {
  it.each([
    ['the dashboard', '/dashboard', 'zh-Hans', '总览'],
    ['the site root, which shows the dashboard', '/', 'zh-Hans', '总览'],
    ['an English preference', '/dashboard', 'en', 'Overview'],
  ])('stands on %s, with the theme and language its first render sets', async (_, path, language, text) => {
    window.history.replaceState(null, '', path);
    window.localStorage.setItem(languageStorageKey, language);
    window.localStorage.setItem(themeStorageKey, 'dark');
    expect(await putUpMainWindowShell(local, true)).toBe(true);
    expect(rootText()).toBe(text);
    expect(document.documentElement.lang).toBe(language);
    expect(document.documentElement.dataset.theme).toBe('dark');
  });

  it.each([
    ['another page', () => window.history.replaceState(null, '', '/devices')],
    ['a query the first render reads', () => window.history.replaceState(null, '', '/dashboard?owner=device:1')],
    ['a narrow window', () => stubWindow({ narrow: true })],
    ['a language without a frame', () => document.getElementById('main-window-shell-en')?.remove()],
  ])('does not stand on %s', async (_, arrange) => {
    window.localStorage.setItem(languageStorageKey, 'en');
    arrange();
    expect(await putUpMainWindowShell(local, true)).toBe(false);
    expect(rootText()).toBe('start-up');
  });

  it.each([
    ['a signed-in LAN browser', () => answer({ mode: 'lan', authenticated: true }), true],
    ['a LAN browser that must sign in', () => answer({ mode: 'lan', authenticated: false }), false],
    ['a failed answer', () => answer({ code: 'lan_unavailable' }, false), false],
    ['a lost answer', () => Promise.reject(new Error('offline')), false],
  ])('off the loopback listener waits for the session answer: %s', async (_, reply, stands) => {
    expect(await putUpMainWindowShell(reply, false)).toBe(stands);
    expect(rootText()).toBe(stands ? '总览' : 'start-up');
  });

  it.each([
    ['on the loopback listener once the frame is up', '/dashboard', true, true, true],
    ['elsewhere before the frame, which waits for the answer', '/dashboard', false, false, true],
    ['at once where the frame does not stand', '/devices', true, false, false],
  ])('asks the session question once, %s', async (_, path, loopback, askedUnderFrame, stands) => {
    window.history.replaceState(null, '', path);
    const framed: boolean[] = [];
    const ask = () => {
      framed.push(document.querySelector('#root .app') !== null);
      return local();
    };
    expect(await putUpMainWindowShell(ask, loopback)).toBe(stands);
    expect(framed).toEqual([askedUnderFrame]);
  });

  it('waits for the style sheets the page has asked for', async () => {
    const sheet = document.createElement('link');
    sheet.rel = 'stylesheet';
    document.head.append(sheet);
    let up = false;
    const shown = putUpMainWindowShell(local, true).then((value) => (up = value));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(up).toBe(false);
    expect(rootText()).toBe('start-up');
    sheet.dispatchEvent(new Event('load'));
    expect(await shown).toBe(true);
    sheet.remove();
  });

  it('gives the start-up screen back when the start-up fails after all', async () => {
    await putUpMainWindowShell(local, true);
    takeDownMainWindowShell();
    expect(rootText()).toBe('start-up');
    expect(document.getElementById('startup-error')).not.toBeNull();
  });
});
