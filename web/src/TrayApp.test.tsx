// The desktop pages over recorded bridge answers: what the panel shows of a status, how it follows
// the main window's language, and what the quit buttons allow.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { currentLanguage } from './i18n';
import { installFetch, json } from './testing/fakeFetch';
import { mountPageRootEachTest } from './testing/pageRoot';
import { TrayApp, TrayMenuApp } from './TrayApp';

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.spyOn(window, 'focus').mockImplementation(() => undefined);
  const meta = document.createElement('meta');
  meta.name = 'nimbrel-desktop-session';
  meta.content = 'a'.repeat(64);
  document.head.appendChild(meta);
});
afterEach(() => {
  document.head.querySelector('meta[name="nimbrel-desktop-session"]')?.remove();
  vi.useRealTimers();
});
const page = mountPageRootEachTest({ storeLanguage: true });

const status = (extra: Record<string, unknown> = {}) => ({
  presentation: { state: 'stopped' }, gateway: 'stopped', topology: 'same_wifi_dhcp', lan_ip: '192.168.1.2',
  dhcp: 'stopped', mihomo: 'stopped', tun: 'disabled', pf_anchor: 'unloaded', client_count: 0, drift: false,
  sleep_prevention: { enabled: false, active: false }, ui_preferences: { language: 'zh-Hans' }, ...extra,
});

function bridge(answers: Record<string, () => unknown>) {
  const routes: Record<string, () => Response> = {};
  for (const [action, answer] of Object.entries(answers)) routes[`POST /desktop/v1/${action}`] = () => json(200, answer());
  return installFetch({
    'POST /desktop/v1/tray-appearance': () => json(200, { ok: true }),
    'POST /desktop/v1/utilities': () => json(200, { login: { state: 'disabled', sequence: 1 }, update: { current: 'v0.3.3', sequence: 1 }, uninstall: 'available' }),
    ...routes,
  });
}

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(50);
  });
}

describe('menu-bar panel', () => {
  // The desktop sizes the panel's window to the height it measures on the panel: a panel that
  // fills the window could never report less than the window, and the window never shrinks.
  it('is as tall as its content, not as the window', () => {
    const css = readFileSync(join(__dirname, 'TrayApp.css'), 'utf8');
    const rules = [...css.matchAll(/(?:^|\})\s*([^{}]*\.tray-panel[^{}]*)\{([^}]*)\}/g)]
      .filter(([, selector]) => selector.split(',').some((s) => s.trim() === '.tray-panel'));
    expect(rules.length).toBeGreaterThan(0);
    for (const [, , body] of rules) expect(body).not.toMatch(/(^|[\s;])(min-)?height\s*:[^;]*(vh|%)/);
  });

  it('shows a stopped gateway, the take-over subtitle and polls no traffic', async () => {
    let sequence = 0;
    const { calls } = bridge({ 'menubar-status': () => ({ status: status(), indicator: 'stopped', sequence: ++sequence, can_quit: true, service_actions: true }) });
    await act(async () => page.root.render(<TrayApp />));
    await settle();
    expect(page.container.querySelector('.tray-state')?.textContent).toBe('已停止');
    expect(page.container.querySelector('.tray-subtitle')?.textContent).toBe('局域网 DHCP 接管 · 192.168.1.2');
    expect(page.container.textContent).toContain('启动网关后显示实时流量');
    expect(calls.some((c) => c.url.endsWith('/tray-activity'))).toBe(false);
    expect(calls.every((c) => c.headers.get('X-Nimbrel-Desktop') === 'a'.repeat(64))).toBe(true);
  });

  it('follows the language the main window chose within a second', async () => {
    let language = 'zh-Hans';
    let sequence = 0;
    bridge({ 'menubar-status': () => ({ status: status({ ui_preferences: { language } }), indicator: 'stopped', sequence: ++sequence }) });
    await act(async () => page.root.render(<TrayApp />));
    await settle();
    expect(page.container.textContent).toContain('打开 Nimbrel 面板');
    language = 'en';
    // The settings window stored the new choice in this browser already.
    window.localStorage.setItem('nimbrel-ui-language', 'en');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1100);
    });
    // The English table arrives by a real dynamic import.
    await act(async () => {
      await vi.waitFor(() => expect(currentLanguage()).toBe('en'), { timeout: 5000 });
    });
    await settle();
    expect(window.localStorage.getItem('nimbrel-ui-language')).toBe('en');
    expect(page.container.textContent).toContain('Open Nimbrel Panel');
  });

  it('follows a language another window stored before the panel started in the old one', async () => {
    window.localStorage.setItem('nimbrel-ui-language', 'en');
    let sequence = 0;
    bridge({ 'menubar-status': () => ({ status: status({ ui_preferences: { language: 'en' } }), indicator: 'stopped', sequence: ++sequence }) });
    await act(async () => page.root.render(<TrayApp />));
    await act(async () => {
      await vi.waitFor(() => expect(currentLanguage()).toBe('en'), { timeout: 5000 });
    });
    await settle();
    expect(page.container.textContent).toContain('Open Nimbrel Panel');
  });

  it('says it is connecting, then offers a reconnect once the service is unreachable', async () => {
    let fail = false;
    bridge({
      'menubar-status': () => {
        if (fail) throw new Error('down');
        return { status: null, indicator: 'unreachable', sequence: 1, service_actions: true };
      },
    });
    await act(async () => page.root.render(<TrayApp />));
    await settle();
    expect(page.container.textContent).toContain('状态暂不可用。后台连接恢复后会自动更新。');
    expect([...page.container.querySelectorAll('button')].some((b) => b.textContent === '重新连接后台服务')).toBe(true);
    fail = true;
  });

  it('shows the rates, the Mac with the two busiest devices and the connection count of a running gateway', async () => {
    const device = (key: string, name: string, rate: number) => ({ key, name, ip: '192.168.50.9', active_connections: 2, download_rate: rate, upload_rate: 0 });
    const history = Array.from({ length: 5 }, (_, i) => ({ time: `2026-12-17T10:00:0${i}Z`, download: 1000 * i, upload: 10 }));
    const { calls } = bridge({
      'menubar-status': () => ({ status: status({ gateway: 'running', presentation: { state: 'running' } }), indicator: 'running', sequence: 1 }),
      'tray-activity': () => ({
        traffic: {
          sampled_at: '2026-12-17T10:00:05Z',
          gateway_rates: { download: 742000, upload: 88000 },
          gateway_local: { key: 'gateway-local', active_connections: 4 },
          devices: [device('a', 'Slow', 10), device('b', 'Busy', 900), device('c', 'Middle', 500)],
          totals: { active_connections: 6 },
          unclassified_connections: 1,
        },
        history,
        failed: false,
      }),
    });
    await act(async () => page.root.render(<TrayApp />));
    await settle();
    await settle();
    expect(page.container.querySelector('.tray-rates')?.textContent).toBe('↓ 742 kB/s↑ 88 kB/s');
    const rows = [...page.container.querySelectorAll('.tray-device .tray-row-button > span:first-child')].map((e) => e.textContent);
    expect(rows).toEqual(['本机 Mac', 'Busy', 'Middle']);
    expect(page.container.textContent).toContain('活跃下游 3 台 · 总连接 11');
    expect(calls.some((c) => c.url === '/api/v1/local-routing')).toBe(true);
  });
});

describe('more-actions window', () => {
  it.each([
    [true, true, false],
    [true, false, true],
    [false, true, true],
  ])('with can_quit %s and service actions %s the full quit is disabled: %s', async (canQuit, actions, disabled) => {
    bridge({ 'menubar-status': () => ({ status: status(), indicator: 'stopped', sequence: 1, can_quit: canQuit, service_actions: actions }) });
    await act(async () => page.root.render(<TrayMenuApp />));
    await settle();
    const quit = [...page.container.querySelectorAll('button')].find((b) => b.textContent === '退出 Nimbrel…') as HTMLButtonElement;
    expect(quit.disabled).toBe(disabled);
    const only = [...page.container.querySelectorAll('button')].find((b) => b.textContent === '只退出桌面 App…') as HTMLButtonElement;
    expect(only.disabled).toBe(false);
  });

  it.each([
    ['available', true, false, '卸载前可以选择保留配置与数据。'],
    ['available', false, true, '请先在网络设置中停止网关，再卸载 Nimbrel。'],
    ['preview', true, true, '开发预览版不会卸载已安装的 Nimbrel。'],
    ['missing', true, true, '未找到已安装的 Nimbrel，无需卸载。'],
  ])('says why uninstalling (%s, can_uninstall %s) is offered or not', async (state, canUninstall, disabled, hint) => {
    bridge({
      'menubar-status': () => ({ status: status(), indicator: 'stopped', sequence: 1, can_uninstall: canUninstall }),
      utilities: () => ({ login: { state: 'disabled', sequence: 1 }, update: { current: 'v0.3.3', sequence: 1 }, uninstall: state }),
    });
    await act(async () => page.root.render(<TrayMenuApp />));
    await settle();
    const uninstall = [...page.container.querySelectorAll('button')].find((b) => b.textContent === '卸载 Nimbrel…') as HTMLButtonElement;
    expect(uninstall.disabled).toBe(disabled);
    expect(page.container.textContent).toContain(hint);
  });

  it('copies the diagnostic summary through the desktop', async () => {
    const { calls } = bridge({
      'menubar-status': () => ({ status: status({ client_count: 3, devices_error: 'leases unreadable' }), indicator: 'stopped', sequence: 1 }),
      'copy-text': () => ({ ok: true }),
    });
    await act(async () => page.root.render(<TrayMenuApp />));
    await settle();
    const copy = [...page.container.querySelectorAll('button')].find((b) => b.textContent === '复制诊断摘要') as HTMLButtonElement;
    await act(async () => copy.click());
    await settle();
    const sent = calls.find((c) => c.url.endsWith('/copy-text'));
    expect(JSON.parse(String(sent?.body)).text).toContain('Clients: 3 (incomplete: leases unreadable)');
    expect(page.container.textContent).toContain('已复制');
  });
});
