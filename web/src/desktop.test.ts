import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { callDesktop, copyText, desktopHeaders, isDesktop, markUIReady, routeExternalLinks } from './desktop';
import { applyLanguage, resetLanguageStateForTest } from './i18n';
import { apiError, installFetch, json } from './testing/fakeFetch';

beforeEach(() => {
  resetLanguageStateForTest();
  applyLanguage('zh-Hans');
  document.head.innerHTML = '';
  document.body.innerHTML = '';
  delete document.documentElement.dataset.uiReady;
});
afterEach(() => vi.unstubAllGlobals());

const desktopMode = () => {
  document.head.innerHTML = '<meta name="nimbrel-desktop-session" content="secret">';
};

it('is desktop mode only with the session meta element', () => {
  expect([isDesktop(), desktopHeaders()]).toEqual([false, {}]);
  desktopMode();
  expect([isDesktop(), desktopHeaders()]).toEqual([true, { 'X-Nimbrel-Desktop': 'secret' }]);
});

describe('callDesktop', () => {
  it('posts the action with the header and returns its JSON', async () => {
    desktopMode();
    const { calls } = installFetch({ 'POST /desktop/v1/language': () => json(200, { ok: true }) });
    await expect(callDesktop('language', { language: 'en' })).resolves.toEqual({ ok: true });
    expect(calls[0].headers.get('X-Nimbrel-Desktop')).toBe('secret');
    expect(calls[0].body).toBe('{"language":"en"}');
  });

  it.each([
    [() => apiError(409, 'desktop_exit_unsafe', 'x'), '请先在网络设置中停止网关并完成恢复。'],
    [() => apiError(500, 'desktop_uninstall_login', 'x'), '无法关闭登录项。请在系统设置中关闭后重试卸载。'],
    [() => apiError(500, 'constructor', 'x'), '桌面操作未完成，请重试。'],
    [() => new Response('not json', { status: 500 }), '桌面操作未完成，请重试。'],
    [() => Promise.reject(new TypeError('offline')), '桌面操作未完成，请重试。'],
  ])('maps failure %# to its message', async (reply, message) => {
    desktopMode();
    installFetch({ 'POST /desktop/v1/quit': reply as () => Response });
    await expect(callDesktop('quit')).rejects.toThrow(message);
  });
});

describe('copyText', () => {
  it('uses the copy command when the clipboard is missing, and says so when that fails', async () => {
    vi.stubGlobal('navigator', { ...navigator, clipboard: undefined });
    const exec = vi.fn().mockReturnValueOnce(true).mockReturnValueOnce(false);
    document.execCommand = exec;
    await copyText('/path/a');
    await expect(copyText('/path/b')).rejects.toThrow('浏览器未允许复制路径，请使用 Finder 中显示。');
    expect(document.querySelectorAll('textarea')).toHaveLength(0);
  });

  it('goes through the desktop in desktop mode', async () => {
    desktopMode();
    const { calls } = installFetch({ 'POST /desktop/v1/copy-text': () => json(200, {}) });
    await copyText('x');
    expect(calls[0].body).toBe('{"text":"x"}');
  });
});

it('routes web links to the desktop and leaves other links alone', async () => {
  desktopMode();
  const { calls } = installFetch({ 'POST /desktop/v1/open-external': () => apiError(502, 'desktop_browser_failed', 'x') });
  document.body.innerHTML = '<a id="web" href="https://example.org/x"><span id="inner">docs</span></a><a id="mail" href="mailto:a@b.c">m</a>';
  const errors: string[] = [];
  const stop = routeExternalLinks((m) => errors.push(m));
  const click = (id: string) => {
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    document.getElementById(id)!.dispatchEvent(event);
    return event.defaultPrevented;
  };
  expect(click('inner')).toBe(true);
  expect(click('mail')).toBe(false);
  await vi.waitFor(() => expect(errors).toEqual(['无法在浏览器中打开。请确认后台服务可用后重试。']));
  expect(calls[0].body).toBe('{"url":"https://example.org/x"}');
  stop();
  expect(click('web')).toBe(false);
});

it('marks readiness and tells the desktop', () => {
  const postMessage = vi.fn();
  window.webkit = { messageHandlers: { nimbrelUIReady: { postMessage } } };
  markUIReady();
  expect(document.documentElement.dataset.uiReady).toBe('true');
  expect(postMessage).not.toHaveBeenCalled();
  desktopMode();
  markUIReady();
  expect(postMessage).toHaveBeenCalledWith('ready');
  delete window.webkit;
});
