// Browser tests of the desktop windows' pages: the menu-bar panel, its more-actions window and the
// settings window, served by the real control service and opened the way the desktop opens them:
// with the session meta element in the page and the bridge below "/desktop/v1/" answered by a fake
// bridge that reads the real service where the desktop would (menu-bar status, sleep prevention).
//   NIMBREL_CONTROL=<nimbrel-control> node --test tests/e2e/desktop.e2e.mjs
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { launchChromium, openPage, screenshot, waitReady } from './browser.mjs';
import { startControl } from './control.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const controlBinary = process.env.NIMBREL_CONTROL;
const secret = 'd'.repeat(64);
const desktopPaths = new Set(['/dashboard', '/desktop-settings', '/desktop-tray', '/desktop-tray-menu']);
const pageFaults = (problems) => problems.filter((p) => !/status of 501 \(Not Implemented\)/.test(p));

// The body of the last call of an action to the desktop once it is `expected`, or when it is not
// within the time, the last one there is. A call is recorded when the browser hands its request over,
// which can come after the window has drawn what the call follows from.
async function lastCall(calls, action, expected, timeout = 5000) {
  const last = () => calls.filter((c) => c.action === action).at(-1)?.body;
  for (const end = Date.now() + timeout; Date.now() < end && !isDeepStrictEqual(last(), expected);) {
    await new Promise((wake) => setTimeout(wake, 25));
  }
  return last();
}

// A running gateway as the menu-bar status reports it, for the panel's traffic and details.
const runningStatus = {
  presentation: { state: 'running' }, schema_version: 1, revision: 'r', gateway: 'running', topology: 'isolated_lan',
  lan_ip: '192.168.50.1', dhcp: 'running', mihomo: 'running (v1.19.0)', tun: 'ready', tun_interface: 'utun9',
  pf_anchor: 'loaded', forwarding: 'enabled', ipv4_takeover: 'ready', ipv6_takeover: 'disabled', client_count: 3,
  drift: false, doctor_healthy: true, recovery_required: false, warnings: [], sleep_prevention: { enabled: false, active: false },
};
const now = Date.now();
const history = Array.from({ length: 30 }, (_, i) => ({
  time: new Date(now - (29 - i) * 2000).toISOString(),
  download: 400000 + 350000 * Math.sin(i / 4) ** 2,
  upload: 60000 + 40000 * Math.cos(i / 5) ** 2,
}));
const device = (key, name, ip, down, up, connections) => ({
  key, name, ip, mac: '', addresses: [ip], online: true, active_connections: connections,
  download_rate: down, upload_rate: up, primary_egress: 'Proxy → hk-1', identity_source: 'dhcp_lease',
});
const trayActivity = {
  traffic: {
    sampled_at: new Date(now).toISOString(),
    gateway_rates: { download: 742000, upload: 88000 },
    gateway_local: { key: 'gateway-local', ip: '192.168.50.1', addresses: [], active_connections: 12, download_rate: 120000, upload_rate: 9000 },
    devices: [device('device:tv', 'Living room TV', '192.168.50.100', 520000, 30000, 14), device('device:phone', 'Phone', '192.168.50.101', 90000, 40000, 6), device('lease:aa', 'Laptop', '192.168.50.102', 12000, 9000, 3)],
    totals: { active_connections: 23 },
    unclassified_connections: 2,
  },
  history,
  failed: false,
};
const localRouting = { mode: 'rule', global_group: { selected: 'hk-1' }, udp_behavior: 'rules', transports: ['tun'], consistent: true };

// Opens the desktop's pages in one browser context, as the desktop's windows share one origin.
async function desktopContext(browser, control, { running = false, locale = 'zh-CN', theme } = {}) {
  const { context, page, problems } = await openPage(browser, { width: 360, height: 760, locale });
  // Every window of the context starts with this appearance, as the desktop's windows share it.
  if (theme) await context.addInitScript((value) => localStorage.setItem('nimbrel-theme', value), theme);
  const calls = [];
  let sequence = 0;
  let sleep = { enabled: false, active: false };
  const bridge = {
    'menubar-status': async () => {
      const real = await (await control.call('GET', '/api/v1/menubar')).json();
      const status = running
        ? { ...runningStatus, ui_preferences: real.ui_preferences, sleep_prevention: sleep }
        : { ...real, sleep_prevention: sleep };
      const indicator = status.presentation?.state ?? 'unknown';
      return { status, indicator, sequence: ++sequence, can_quit: status.gateway === 'stopped', service_actions: true, can_uninstall: status.gateway === 'stopped' };
    },
    'tray-activity': async () => trayActivity,
    utilities: async () => ({
      login: { state: 'enabled', sequence: 1, failed: false },
      update: { current: 'v0.3.3', version: '', url: '', checking: false, checked: false, failed: false, sequence: 1 },
      uninstall: 'available',
    }),
    'check-updates': async () => ({ current: 'v0.3.3', version: 'v0.3.4', url: 'https://example.invalid/v0.3.4', checked: true, sequence: 2 }),
    'sleep-prevention': async (body) => {
      sleep = { enabled: body.enabled, active: body.enabled };
      return sleep;
    },
  };
  await context.route('**/desktop/v1/**', async (route) => {
    const request = route.request();
    const action = new URL(request.url()).pathname.replace('/desktop/v1/', '');
    const body = request.postDataJSON() ?? {};
    assert.equal(request.headers()['x-nimbrel-desktop'], secret, `${action} without the desktop secret`);
    calls.push({ action, body });
    try {
      const answer = bridge[action] ? await bridge[action](body) : { ok: true };
      await route.fulfill({ status: 200, contentType: 'application/json', body: `${JSON.stringify(answer)}\n` });
    } catch {
      // The service or the page went away while a poll was on its way.
      await route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":{"code":"desktop_action_failed"}}\n' }).catch(() => undefined);
    }
  });
  // The desktop's request server puts the per-launch secret into every page it serves.
  await context.route((url) => desktopPaths.has(url.pathname), async (route) => {
    const response = await route.fetch();
    const html = (await response.text()).replace('<head>', `<head><meta name="nimbrel-desktop-session" content="${secret}">`);
    await route.fulfill({ response, body: html });
  });
  if (running) {
    await context.route('**/api/v1/local-routing', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(localRouting) }));
  }
  // A session for the API calls the pages make, as the desktop's proxy would add.
  await page.goto(await control.bootstrapLink('dashboard'));
  await waitReady(page);
  const open = async (path) => {
    const p = path === '/dashboard' ? page : await context.newPage();
    await p.goto(`${control.base}${path}`);
    await waitReady(p);
    return p;
  };
  return { context, page, problems, calls, open };
}

describe('the desktop windows on nimbrel-control', { skip: !controlBinary && 'NIMBREL_CONTROL is not set' }, () => {
  let browser;
  let control;
  before(async () => {
    browser = await launchChromium();
    control = await startControl({ binary: controlBinary, config: join(repo, 'examples/config.example.yaml') });
  });
  after(async () => {
    await control?.stop();
    await browser?.close();
  });
  const setLanguage = async (language) => {
    const reply = await control.call('PUT', '/api/v1/ui-preferences', { language });
    assert.equal(reply.status, 200, await reply.text());
  };

  test('the menu-bar panel shows the stopped gateway of the service and its actions', async (t) => {
    await setLanguage('zh-Hans');
    t.after(() => setLanguage('system'));
    const { context, problems, calls, open } = await desktopContext(browser, control);
    t.after(() => context.close());
    const tray = await open('/desktop-tray');
    await tray.waitForSelector('.tray-state.state-stopped');
    assert.equal((await tray.locator('.tray-state').innerText()).trim(), '已停止');
    assert.match(await tray.locator('.tray-subtitle').innerText(), /独立下游 LAN · 192\.168\.50\.1/);
    await tray.getByText('启动网关后显示实时流量').waitFor();
    // Nothing polls the traffic of a stopped gateway.
    assert.equal(calls.some((c) => c.action === 'tray-activity'), false);

    await tray.getByRole('button', { name: '打开 Nimbrel 面板' }).click();
    await tray.getByRole('button', { name: '更多操作' }).click();
    await tray.getByRole('switch', { name: '合盖保持运行' }).click();
    await tray.waitForFunction(() => document.querySelector('.tray-sleep input')?.checked === true);
    assert.deepEqual(calls.find((c) => c.action === 'show-main')?.body, { page: 'dashboard' });
    assert.ok(calls.some((c) => c.action === 'toggle-tray-menu'));
    assert.deepEqual(calls.find((c) => c.action === 'sleep-prevention')?.body, { enabled: true });
    assert.ok(calls.some((c) => c.action === 'tray-appearance'));

    // The more-actions window: the full quit is offered while the gateway is stopped.
    const more = await open('/desktop-tray-menu');
    // The full quit turns enabled once the window has read the stopped state; until then it is held back.
    await more.getByRole('button', { name: '退出 Nimbrel…', disabled: false }).waitFor();
    await more.getByRole('button', { name: '退出 Nimbrel…' }).click();
    await more.getByRole('button', { name: '检查更新' }).click();
    await more.getByRole('button', { name: '打开稳定版 v0.3.4 下载页' }).waitFor();
    assert.deepEqual(calls.find((c) => c.action === 'quit')?.body, { full: true });
    await screenshot(more, 'desktop-tray-menu-zh');
    assert.deepEqual(pageFaults(problems), []);
  });

  for (const [language, theme] of [['zh-Hans', 'dark'], ['zh-Hans', 'light'], ['en', 'dark'], ['en', 'light']]) {
    test(`the panel of a running gateway in ${language}, ${theme}: state, rates, devices and details`, async (t) => {
      await setLanguage(language);
      t.after(() => setLanguage('system'));
      const { context, problems, open } = await desktopContext(browser, control, { running: true, theme });
      t.after(() => context.close());
      const tray = await open('/desktop-tray');
      const english = language === 'en';
      await tray.waitForSelector('.tray-rates');
      assert.equal(await tray.getAttribute('html', 'data-theme'), theme);
      // The panel takes its language from the service, which may answer after the first paint.
      await tray.locator('.tray-state', { hasText: english ? 'Running' : '正在运行' }).waitFor();
      assert.match(await tray.locator('.tray-rates').innerText(), /↓ 742 kB\/s\s+↑ 88 kB\/s/);
      await tray.getByText(english ? 'Last 60 s · traffic through Nimbrel' : '近 60 秒 · 经 Nimbrel 的流量').waitFor();
      // The Mac and the two busiest devices; the third waits for a free place.
      const rows = await tray.locator('.tray-device .tray-row-button > span:first-child').allInnerTexts();
      assert.deepEqual(rows, [english ? 'This Mac' : '本机 Mac', 'Living room TV', 'Phone']);
      await tray.getByText(english ? '3 active downstream · 37 connections in all' : '活跃下游 3 台 · 总连接 37').waitFor();
      await tray.getByRole('button', { name: english ? /Route for this Mac/ : /本机出口/ }).click();
      await tray.getByRole('button', { name: english ? /Network status/ : /网络状态/ }).click();
      await tray.getByText('utun9').first().waitFor();
      await tray.waitForTimeout(300);
      await screenshot(tray, `desktop-tray-${english ? 'en' : 'zh'}-${theme}`);
      assert.deepEqual(pageFaults(problems), []);
    });
  }

  test('the settings window changes language and appearance, and every window follows', async (t) => {
    await setLanguage('zh-Hans');
    t.after(() => setLanguage('system'));
    const { context, page, problems, calls, open } = await desktopContext(browser, control);
    t.after(() => context.close());
    const main = page;
    await main.goto(`${control.base}/dashboard`);
    await waitReady(main);
    const tray = await open('/desktop-tray');
    const settings = await open('/desktop-settings');
    await settings.getByRole('heading', { name: 'Nimbrel 设置' }).waitFor();
    await screenshot(settings, 'desktop-settings-zh');

    await settings.getByRole('button', { name: '界面语言' }).click();
    await settings.getByRole('option', { name: 'English', exact: true }).click();
    await settings.getByRole('heading', { name: 'Nimbrel Settings' }).waitFor();
    assert.equal((await (await control.call('GET', '/api/v1/ui-preferences')).json()).language, 'en');
    assert.deepEqual(await lastCall(calls, 'language', { language: 'en' }), { language: 'en' });
    // The panel follows the service's choice, the main window this browser's.
    await tray.getByRole('button', { name: 'Open Nimbrel Panel' }).waitFor({ timeout: 5000 });
    await main.waitForSelector('.nav-list a:has-text("Overview")');

    await settings.getByRole('button', { name: 'Appearance' }).click();
    await settings.getByRole('option', { name: 'Light mode', exact: true }).click();
    for (const p of [settings, tray, main]) await p.waitForSelector('html[data-theme="light"]');
    assert.deepEqual(await lastCall(calls, 'settings-appearance', { theme: 'light' }), { theme: 'light' });
    assert.deepEqual(await lastCall(calls, 'tray-appearance', { theme: 'light' }), { theme: 'light' });
    await screenshot(settings, 'desktop-settings-en-light');

    // LAN management refuses a short password before anything is sent.
    await settings.getByRole('switch', { name: 'Allow LAN management' }).click();
    const lanSaves = [];
    settings.on('request', (r) => {
      if (r.url().endsWith('/api/v1/lan-access') && r.method() === 'PUT') lanSaves.push(r);
    });
    const save = settings.getByRole('button', { name: 'Save and turn on' });
    // Without a LAN address on this machine there is nothing to turn on.
    const password = settings.getByLabel('Management password', { exact: true });
    if ((await password.count()) && (await save.isEnabled())) {
      await password.fill('short pass!');
      await settings.getByLabel('Confirm management password', { exact: true }).fill('short pass!');
      await save.click();
      await settings.getByRole('alert').filter({ hasText: 'The password needs 12–128 characters' }).waitFor();
      assert.equal(lanSaves.length, 0);
    }
    assert.deepEqual(pageFaults(problems), []);
  });

  test('the main window in English', async () => {
    await setLanguage('system');
    const { context, page, problems } = await openPage(browser, { locale: 'en-US' });
    await page.goto(await control.bootstrapLink('dashboard'));
    await waitReady(page);
    await page.waitForSelector('.nav-list a:has-text("Overview")');
    await page.waitForSelector('.status-button:not(.state-connecting)');
    await page.waitForTimeout(300);
    await screenshot(page, 'main-window-en-1280x800');
    assert.deepEqual(pageFaults(problems), []);
    await context.close();
  });
});
