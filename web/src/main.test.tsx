import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLanguageStateForTest } from './i18n';
import { startApplication } from './main';
import { chooseApplication } from './windows';

vi.mock('./App', () => ({ App: () => <p>App</p> }));
vi.mock('./BrowserApp', () => ({ BrowserApp: () => <p>BrowserApp</p> }));
vi.mock('./SettingsApp', () => ({ SettingsApp: () => <p>SettingsApp</p> }));
vi.mock('./TrayApp', () => ({ TrayApp: () => <p>TrayApp</p>, TrayMenuApp: () => <p>TrayMenuApp</p> }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const shell = '<div id="root"><div class="startup"><p id="startup-error" hidden>Nimbrel 未能载入</p></div></div>';

beforeEach(() => {
  resetLanguageStateForTest();
  window.localStorage.clear();
  document.body.innerHTML = shell;
  delete document.documentElement.dataset.uiReady;
});
afterEach(() => vi.unstubAllGlobals());

describe('chooseApplication', () => {
  it.each([
    [true, '/desktop-tray', 'TrayApp'],
    [true, '/desktop-tray-menu', 'TrayMenuApp'],
    [true, '/desktop-settings', 'SettingsApp'],
    [true, '/dashboard', 'App'],
    [true, '/', 'App'],
    [false, '/desktop-settings', 'BrowserApp'],
    [false, '/desktop-tray', 'BrowserApp'],
    [false, '/devices', 'BrowserApp'],
  ])('desktop %s at %s starts %s', async (desktop, path, name) => {
    const Component = await chooseApplication(desktop, path);
    expect((Component as unknown as () => { props: { children: string } })().props.children).toBe(name);
  });
});

describe('startApplication', () => {
  it('renders the chosen application and signals readiness after it is drawn', async () => {
    await act(async () => startApplication(async () => () => <p id="app">ready</p>));
    expect(document.getElementById('app')).not.toBeNull();
    // Readiness follows the second animation frame, which a busy machine can put off.
    await vi.waitFor(() => expect(document.documentElement.dataset.uiReady).toBe('true'), { timeout: 10_000 });
  });

  it('shows the start-up error and still signals readiness when English cannot load', async () => {
    window.localStorage.setItem('nimbrel-ui-language', 'en');
    resetLanguageStateForTest(() => Promise.reject(new Error('chunk load failed')));
    await startApplication(async () => () => <p id="app">ready</p>);
    expect(document.getElementById('app')).toBeNull();
    expect(document.getElementById('startup-error')!.hidden).toBe(false);
    expect(document.documentElement.dataset.uiReady).toBe('true');
  });

  it('shows the start-up error when the window\'s chunk cannot load', async () => {
    await startApplication(() => Promise.reject(new Error('Failed to fetch dynamically imported module')));
    expect(document.getElementById('startup-error')!.hidden).toBe(false);
    expect(document.documentElement.dataset.uiReady).toBe('true');
  });
});
