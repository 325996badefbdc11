import { act } from 'react';
import { flushSync } from 'react-dom';
import { describe, expect, it, vi } from 'vitest';
import { BrowserApp } from './BrowserApp';
import { authenticationRequiredEvent } from './release/api';
import { mergeOperation, operationsSnapshot } from './release/operations';
import { askSessionEarly } from './signIn';
import { apiError, installFetch, json, type Route } from './testing/fakeFetch';
import { mountPageRootEachTest, settle, typeInto } from './testing/pageRoot';
import { loadMainWindow } from './windows';

vi.mock('./App', () => ({ App: () => <p id="main-window">main window</p> }));

const page = mountPageRootEachTest();

async function render(routes: Record<string, Route>) {
  const fake = installFetch(routes);
  await act(async () => page.root.render(<BrowserApp />));
  await settle();
  return fake;
}
const text = () => page.container.textContent ?? '';
const field = () => page.container.querySelector<HTMLInputElement>('input[type=password]')!;
const type = (value: string) => typeInto(field(), value);
async function submit() {
  await act(async () => {
    page.container.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  });
  await settle();
}

describe('BrowserApp', () => {
  it('opens the main window at once on the loopback listener', async () => {
    await render({ '/api/v1/auth/session': () => json(200, { mode: 'local' }) });
    expect(page.container.querySelector('#main-window')).not.toBeNull();
    expect(page.container.querySelector('.lan-card')).toBeNull();
  });

  it('draws the main window in its first render when the entry\'s session answer and the chunk are in', async () => {
    const { calls } = installFetch({ '/api/v1/auth/session': () => json(200, { mode: 'local' }) });
    askSessionEarly();
    await loadMainWindow();
    await settle();
    let first = '';
    act(() => {
      flushSync(() => page.root.render(<BrowserApp />));
      first = page.container.innerHTML;
    });
    expect(first).toContain('main window');
    await settle();
    expect(calls.filter((c) => c.url === '/api/v1/auth/session')).toHaveLength(1);
  });

  it('refuses a session of another mode and retries on request', async () => {
    let reply = json(200, { mode: 'desktop' });
    await render({ '/api/v1/auth/session': () => reply });
    expect(text()).toContain('无法连接管理服务，请检查连接后重试。');
    reply = json(200, { mode: 'lan', authenticated: false, local_client: false });
    await act(async () => page.container.querySelector('button')!.click());
    await settle();
    expect(field()).not.toBeNull();
  });

  it('signs in on the LAN, clears a wrong password, and returns to the card on a 401', async () => {
    const { calls } = await render({
      '/api/v1/auth/session': () => json(200, { mode: 'lan', authenticated: false, local_client: false }),
      'POST /api/v1/auth/login': ({ init }) => {
        const { password } = JSON.parse(String(init.body)) as { password: string };
        return password === 'correct horse battery'
          ? json(200, { mode: 'lan', authenticated: true, local_client: false })
          : apiError(401, 'password_incorrect', 'password is incorrect');
      },
    });
    const button = () => page.container.querySelector<HTMLButtonElement>('button[type=submit]')!;
    expect(button().disabled).toBe(true);
    expect(field().maxLength).toBe(512);
    await type('wrong password!');
    expect(button().disabled).toBe(false);
    await submit();
    expect(text()).toContain('管理密码不正确。');
    expect(field().value).toBe('');
    expect(calls.find((c) => c.url === '/api/v1/auth/login')!.headers.has('X-Nimbrel-Desktop')).toBe(false);

    await type('correct horse battery');
    await submit();
    expect(page.container.querySelector('#main-window')).not.toBeNull();

    mergeOperation({ id: 'op', kind: 'start', state: 'running' });
    await act(async () => window.dispatchEvent(new Event(authenticationRequiredEvent)));
    expect(page.container.querySelector('#main-window')).toBeNull();
    expect(text()).toContain('登录已过期或已退出，请重新输入管理密码。');
    expect(field().value).toBe('');
    expect(operationsSnapshot()).toEqual([]);
  });
});
