// The pages in the frame over recorded control-service answers: what a person sees and which
// buttons act, for the dashboard, the network page with its take-over steps, and connections.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { isOnDemandPage, loadPage } from '../frame/pageChunks';
import { pageFromPath } from '../frame/pages';
import { apiError, installFetch, json, type Route } from '../testing/fakeFetch';
import { mountPageRootEachTest, settle as settleRounds, typeInto } from '../testing/pageRoot';

const overview = (gateway: string, extra: Record<string, unknown> = {}) => ({
  schema_version: 1,
  revision: 'o1',
  topology: 'isolated_lan',
  status: { gateway, runtime_state: gateway === 'stopped' ? 'none' : 'active', interface: 'en7', lan_ip: '192.168.50.1', dhcp: gateway === 'stopped' ? 'stopped' : 'running' },
  presentation: { state: gateway },
  recovery: { stage: 'idle', required: false },
  sleep_prevention: { enabled: false, active: false },
  ui_preferences: { language: '' },
  ...extra,
});

const config = (mode: string, extra: Record<string, unknown> = {}) => ({
  schema_version: 1,
  revision: 'c1',
  gateway: { mode, interface: 'en0', lan_ip: '192.168.1.2', lan_prefix_len: 24, upstream_interface: 'en0' },
  dhcp: { enabled: true, range_start: '192.168.1.100', range_end: '192.168.1.200', lease_time: '12h', bypass_gateway: '192.168.1.1', bypass_dns: ['192.168.1.1'] },
  dns: { listen: '192.168.1.2', upstream: '127.0.0.1#1053', ipv6: false },
  mihomo: { store_fake_ip: true },
  transparent: { mode: 'tun', tun_ipv6: 'off' },
  local_system_proxy: { enabled: false },
  local_system_dns: { enabled: true },
  device_policy: { enabled: false, protected_ipv4: [] },
  ...extra,
});

const plan = (blockers: string[] = [], ipv6Default = false) => ({
  revision: 'c1',
  topology: 'same_wifi_dhcp',
  snapshot: { network_service: 'Wi-Fi', interface: 'en0', ipv4: '192.168.1.23', router: '192.168.1.1', dns: ['192.168.1.1'], ipv6_default: ipv6Default },
  protected_ipv4: [],
  blockers,
  warnings: [],
});

const networkRoutes = (mode: string, record: Record<string, unknown>, extra: Record<string, Route> = {}): Record<string, Route> => ({
  '/api/v1/overview': () => json(200, record),
  '/api/v1/config': () => json(200, config(mode)),
  '/api/v1/network/interfaces': () => json(200, { schema_version: 1, interfaces: [{ interface: 'en0', network_service: 'Wi-Fi' }] }),
  '/api/v1/custom-dns': () => json(200, { document: { enabled: false }, desired: true }),
  'POST /api/v1/gateway/plan': () => json(200, plan()),
  ...extra,
});

afterEach(() => vi.useRealTimers());
const page = mountPageRootEachTest({ storeLanguage: true, clearOperations: true });

const settle = (rounds = 3) => settleRounds(rounds);
async function render(path: string, routes: Record<string, Route>) {
  window.history.replaceState(null, '', path);
  // The window loads the code of the page it opens on before its first render.
  const opening = pageFromPath(path);
  if (isOnDemandPage(opening)) await loadPage(opening);
  const fake = installFetch({ '/api/v1/operations': () => json(200, { operations: [] }), ...routes });
  await act(async () => page.root.render(<App />));
  await settle();
  return fake;
}
const button = (name: string) => [...page.container.querySelectorAll('button')].find((b) => b.textContent?.trim() === name);
const stepButton = () => page.container.querySelector<HTMLButtonElement>('#gateway-control');

describe('dashboard', () => {
  it('with the gateway stopped reads zero rates and still lists the leased devices', async () => {
    await render('/dashboard', {
      '/api/v1/overview': () => json(200, overview('stopped')),
      '/api/v1/device-traffic': () => json(200, {
        sampled_at: new Date().toISOString(),
        totals: { devices: 1, active_connections: 0 },
        gateway_local: {},
        devices: [{ key: 'lease:62:ed:ff:01:0a:03', mac: '62:ED:FF:1:A:3', ip: '192.168.50.112', identity_source: 'dhcp_lease', online: true }],
        connection_error: 'dial tcp 127.0.0.1:9090: connect: connection refused',
      }),
    });
    expect(page.container.querySelector('#page-title')?.textContent).toBe('全屋网关，一眼可见');
    expect([...page.container.querySelectorAll('.rate-value strong')].map((e) => e.textContent)).toEqual(['0', '0']);
    const devices = page.container.querySelector('.active-devices')?.textContent;
    expect(devices).toContain('网关未运行；DHCP 租约或已应用静态登记仍会显示，启动后才有活跃连接流量。');
    expect(devices).toContain('未知设备 62:ed:ff:…');
    expect(devices).toContain('DHCP 已验证 · 62:ed:ff:01:0a:03');
    expect(page.container.querySelector('[role="status"][aria-label="网关状态"]')?.textContent).toBe('已停止');
    expect(button('启动网关')?.disabled).toBe(false);
  });

  it('says its device rows again in the language the overview of the service brings, before the next reading', async () => {
    await render('/dashboard', {
      '/api/v1/overview': () => json(200, overview('stopped', { ui_preferences: { language: 'en' } })),
      '/api/v1/device-traffic': () => json(200, { sampled_at: new Date().toISOString(), gateway_local: {}, devices: [] }),
    });
    await vi.waitFor(() => expect(document.documentElement.lang).toBe('en'));
    await settle();
    expect(page.container.querySelector('.active-devices tbody')?.textContent).toContain('This Mac');
  });

  it('lists the Mac and the leased device with their traffic while running, and opens the device\'s connections', async () => {
    await render('/dashboard', {
      '/api/v1/overview': () => json(200, overview('running', { warnings: ['pf anchor reloaded'] })),
      '/api/v1/device-traffic': () => json(200, {
        sampled_at: new Date().toISOString(),
        gateway_rates: { upload: 1500, download: 2_500_000 },
        totals: { devices: 1, active_connections: 3, upload_rate: 1000, download_rate: 2_000_000 },
        gateway_local: { active_connections: 1, transport: 'tun' },
        devices: [{ key: 'lease:aa:bb:cc:dd:ee:ff', mac: 'aa:bb:cc:dd:ee:ff', ip: '192.168.50.120', identity_source: 'dhcp_lease', online: true, active_connections: 3, download_rate: 2_000_000, download: 3 * 1024 * 1024, primary_egress: 'Proxy → HK-01' }],
        unidentified_device_connections: 0,
        unclassified_connections: 2,
      }),
    });
    const rows = [...page.container.querySelectorAll('tbody tr')];
    expect(rows.map((r) => r.querySelector('strong')?.textContent)).toEqual(['本机 Mac', '未知设备 aa:bb:cc:…']);
    expect(rows[1].textContent).toContain('DHCP 已验证 · aa:bb:cc:dd:ee:ff');
    expect(rows[1].textContent).toContain('2 MB/s');
    expect(rows[1].textContent).toContain('累计 3 MB');
    expect(rows[1].textContent).toContain('HK-01');
    expect(page.container.textContent).toContain('pf anchor reloaded');
    expect(page.container.textContent).toContain('另有 2 个连接无法判断来源，可在连接页查看。');
    expect([...page.container.querySelectorAll('.rate-value strong')].map((e) => e.textContent)).toEqual(['1.5', '2.5']);
    expect(button('停止网关')?.className).toContain('danger');

    await act(async () => rows[1].querySelector<HTMLButtonElement>('.device-name')!.click());
    expect(page.container.textContent).toContain('未知设备 aa:bb:cc:… 流量趋势');
    await act(async () => button('查看 未知设备 aa:bb:cc:… 的连接')!.click());
    await settle();
    expect(window.location.pathname + window.location.search).toBe('/connections?owner=lease%3Aaa%3Abb%3Acc%3Add%3Aee%3Aff');
  });

  it('drops the running state and its traffic once the service cannot be read', async () => {
    let reachable = true;
    await render('/dashboard', {
      '/api/v1/overview': () => (reachable ? json(200, overview('running')) : apiError(503, 'desktop_service_unavailable', 'reconnecting')),
      '/api/v1/device-traffic': () => json(200, { sampled_at: new Date().toISOString(), gateway_rates: { upload: 20_000, download: 20_000 }, devices: [] }),
    });
    expect(page.container.querySelector('[aria-label="网关状态"]')?.textContent).toBe('正在运行');
    expect([...page.container.querySelectorAll('.rate-value strong')].map((e) => e.textContent)).toEqual(['20', '20']);

    reachable = false;
    await act(async () => window.dispatchEvent(new Event('nimbrel:refresh')));
    await settle();
    expect(page.container.querySelector('[aria-label="网关状态"]')?.textContent).toBe('无法连接后台服务');
    expect([...page.container.querySelectorAll('.rate-value strong')].map((e) => e.textContent)).toEqual(['0', '0']);
    expect(button('停止网关')).toBeUndefined();
  });

  it('hides the reboot warning behind the interrupted notice and offers the clean-up', async () => {
    await render('/dashboard', {
      '/api/v1/overview': () => json(200, overview('degraded', {
        status: { gateway: 'degraded', runtime_state: 'interrupted' },
        presentation: { state: 'interrupted' },
        warnings: ['gateway runtime was interrupted by a system reboot', 'other warning'],
      })),
    });
    expect(page.container.textContent).toContain('上一次网关运行被 Mac 重启中断。');
    expect(page.container.textContent).not.toContain('interrupted by a system reboot');
    expect(page.container.textContent).toContain('other warning');
    await act(async () => button('安全清理旧状态')!.click());
    expect(window.location.pathname + window.location.hash).toBe('/network#gateway-control');
  });
});

describe('network page', () => {
  it('disables every input while the gateway runs and starts only a saved configuration', async () => {
    await render('/network', networkRoutes('isolated_lan', overview('running')));
    const inputs = [...page.container.querySelectorAll<HTMLInputElement>('.network-page input, .network-page select')];
    expect(inputs.length).toBeGreaterThan(5);
    expect(inputs.every((i) => i.disabled)).toBe(true);
    expect(stepButton()?.textContent).toBe('停止独立下游 LAN');
    expect(stepButton()?.disabled).toBe(false);
  });

  it('refuses a start while the draft has unsaved changes, and a save always sends device policy on', async () => {
    const fake = await render('/network', networkRoutes('isolated_lan', overview('stopped'), {
      'PUT /api/v1/config': ({ init }) => json(200, { ...JSON.parse(String(init.body)), revision: 'c2' }),
    }));
    const lanIP = [...page.container.querySelectorAll<HTMLInputElement>('label.field')].find((l) => l.textContent?.includes('Mac 网关 IPv4'))!.querySelector('input')!;
    await typeInto(lanIP, '192.168.1.3');
    expect(stepButton()?.disabled).toBe(true);
    expect(page.container.textContent).toContain('网络配置有未保存的修改。保存后才能启动网关。');
    await act(async () => button('保存网络配置')!.click());
    await settle();
    const put = fake.calls.find((c) => c.method === 'PUT' && c.url === '/api/v1/config')!;
    const body = JSON.parse(String(put.body));
    expect([body.device_policy.enabled, body.gateway.lan_ip, body.dns.listen]).toEqual([true, '192.168.1.3', '192.168.1.3']);
    expect(put.headers.get('If-Match')).toBe('"c1"');
    expect(stepButton()?.disabled).toBe(false);
  });

  it('sums up the custom DNS document with its counts and the sources page\'s state rule', async () => {
    await render('/network', networkRoutes('isolated_lan', overview('degraded'), {
      '/api/v1/custom-dns': () => json(200, { document: { enabled: false }, desired: true, hosts: 3, policies: 1 }),
    }));
    const card = page.container.querySelector('[aria-labelledby="custom-dns-title"]')!;
    expect(card.textContent).toContain('3 个映射 · 1 个上游策略');
    expect(card.querySelector('.pill')?.textContent).toBe('已保存，待启动');
  });
});

describe('leaving the side router with devices known only by address', () => {
  it('lists the resolved and the paused device, then saves the device policy before the configuration', async () => {
    const policy = {
      devices: [
        { id: 'tv', name: 'TV', ipv4: '192.168.1.10', profile: 'family' },
        { id: 'pad', ipv4: '192.168.1.12', profile: 'family' },
      ],
      profiles: [{ id: 'family', default_policies: ['DIRECT'], rules: [] }],
      rule_sets: [],
      templates: [],
    };
    const order: string[] = [];
    const fake = await render('/network', {
      ...networkRoutes('same_lan', overview('stopped')),
      '/api/v1/config': () => json(200, config('same_lan', { dhcp: { enabled: false }, device_policy: { enabled: true, protected_ipv4: [] } })),
      '/api/v1/device-policy': () => json(200, { schema_version: 1, revision: 'p1', policy }),
      '/api/v1/devices': () => json(200, { observed_devices: [{ ip: '192.168.1.10', mac: 'AA:BB:CC:DD:EE:10', active_connections: 2 }] }),
      'PUT /api/v1/device-policy': ({ headers }) => {
        order.push('policy');
        return json(200, { schema_version: 1, revision: 'p2', policy }, { 'X-Nimbrel-Operation-ID': headers.get('X-Nimbrel-Operation-ID') ?? '' });
      },
      'PUT /api/v1/config': ({ init }) => {
        order.push('config');
        return json(200, { ...JSON.parse(String(init.body)), revision: 'c2' });
      },
    });
    await act(async () => page.container.querySelector<HTMLButtonElement>('.mode-card:nth-child(3)')!.click());
    await act(async () => button('保存网络配置')!.click());
    await settle();
    const dialog = page.container.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain('确认设备身份后切换 DHCP 模式');
    expect(dialog.textContent).toContain('TV · 192.168.1.10 · aa:bb:cc:dd:ee:10');
    expect(dialog.textContent).toContain('pad · 192.168.1.12');
    expect(dialog.textContent).toContain('这些设备的策略将在 DHCP 模式下暂停，补充 MAC 后恢复。');
    expect(button('检查设备')).toBeDefined();
    await act(async () => button('仍然切换并暂停这些策略')!.click());
    await settle(6);
    expect(order).toEqual(['policy', 'config']);
    const saved = JSON.parse(String(fake.calls.find((c) => c.method === 'PUT' && c.url === '/api/v1/device-policy')!.body));
    expect(saved.devices.map((d: { mac?: string }) => d.mac ?? '')).toEqual(['aa:bb:cc:dd:ee:10', '']);
    const body = JSON.parse(String(fake.calls.find((c) => c.method === 'PUT' && c.url === '/api/v1/config')!.body));
    expect([body.gateway.mode, body.device_policy.enabled]).toEqual(['isolated_lan', true]);
    expect(page.container.textContent).toContain('已为 1 台设备补充 MAC');
    expect(page.container.textContent).toContain('1 台设备策略已暂停');
  });
});

describe('DHCP take-over steps', () => {
  const takeover = (stage: string, extra: Record<string, unknown> = {}) =>
    overview(stage === 'gateway_active' ? 'running' : 'stopped', { topology: 'same_wifi_dhcp', recovery: { stage, required: stage !== 'idle', network_snapshot: { ipv4: '192.168.1.23', router: '192.168.1.1', dns: [], network_service: 'Wi-Fi', interface: 'en0' } }, ...extra });

  it('blocks the probe at mac_static while the plan reports a blocker', async () => {
    await render('/network', networkRoutes('same_wifi_dhcp', takeover('mac_static'), {
      'POST /api/v1/gateway/plan': () => json(200, plan(['Wi-Fi has no router'])),
    }));
    expect(stepButton()?.textContent).toBe('已关闭路由器 DHCP，执行 OFFER 探测');
    expect(stepButton()?.disabled).toBe(true);
    expect(page.container.textContent).toContain('1 项需处理');
    expect(page.container.textContent).toContain('Wi-Fi has no router');
    expect(button('放弃 DHCP 接管')?.disabled).toBe(false);
    expect(page.container.querySelector('[data-stage="mac_static"]')?.getAttribute('aria-current')).toBe('step');
    expect(page.container.textContent).toContain('自动 / 未记录');
  });

  it('starts without asking at router_dhcp_disabled_confirmed', async () => {
    const confirm = vi.spyOn(window, 'confirm');
    const fake = await render('/network', networkRoutes('same_wifi_dhcp', takeover('router_dhcp_disabled_confirmed'), {
      'POST /api/v1/gateway/start': ({ headers }) => json(202, { id: headers.get('Idempotency-Key'), kind: 'start', state: 'succeeded' }),
    }));
    expect(stepButton()?.textContent).toBe('启动 Nimbrel');
    await act(async () => stepButton()!.click());
    // The tracker re-reads the operation on its own half-second rhythm before the step completes.
    await act(async () => new Promise((r) => setTimeout(r, 700)));
    await settle();
    expect(confirm).not.toHaveBeenCalled();
    expect(fake.calls.some((c) => c.method === 'POST' && c.url === '/api/v1/gateway/start')).toBe(true);
    expect(page.container.textContent).toContain('局域网 DHCP 接管网关已启动，设备可重新连接网络后使用。');
  });

  it('asks before stopping a running take-over and stops nothing when declined', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const fake = await render('/network', networkRoutes('same_wifi_dhcp', takeover('gateway_active')));
    expect(stepButton()?.textContent).toBe('停止 Nimbrel');
    await act(async () => stepButton()!.click());
    expect(confirm).toHaveBeenCalledWith('停止后，已使用 Nimbrel 作为 DHCP、DNS 或默认网关的局域网设备可能立即断网。确定停止吗？');
    expect(fake.calls.some((c) => c.url === '/api/v1/gateway/stop')).toBe(false);
  });

  it('holds the client check until the IPv6 acknowledgement is ticked when the LAN has an IPv6 default route', async () => {
    await render('/network', networkRoutes('same_wifi_dhcp', takeover('gateway_active'), {
      'POST /api/v1/gateway/plan': () => json(200, plan([], true)),
    }));
    const check = () => button('检查设备接入')!;
    const form = check().closest('form')!;
    const address = form.querySelector<HTMLInputElement>('input[type="text"]')!;
    await typeInto(address, '192.168.1.100');
    const boxes = [...form.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')];
    await act(async () => boxes[0].click());
    expect(check().disabled).toBe(true);
    await act(async () => boxes[1].click());
    expect(check().disabled).toBe(false);
  });

  it('reports a failed probe as an unfinished step and keeps the stage the server holds', async () => {
    await render('/network', networkRoutes('same_wifi_dhcp', takeover('mac_static'), {
      'POST /api/v1/network/dhcp-probe': () => apiError(409, 'competing_dhcp', 'DHCP server is still answering: 192.168.1.1'),
    }));
    await act(async () => stepButton()!.click());
    await settle();
    expect(page.container.querySelector('.notification.error')?.textContent).toContain('DHCP server is still answering: 192.168.1.1');
    expect(page.container.querySelector('.notification.error')?.textContent).toContain('操作未完成');
    expect(stepButton()?.textContent).toBe('已关闭路由器 DHCP，执行 OFFER 探测');
  });

  it('offers a new snapshot at complete_static and ends the timeline there', async () => {
    await render('/network', networkRoutes('same_wifi_dhcp', takeover('complete_static')));
    expect(stepButton()?.textContent).toBe('保存网络快照与离线恢复卡');
    const steps = [...page.container.querySelectorAll('.timeline li')];
    expect(steps[steps.length - 1].getAttribute('data-stage')).toBe('complete_static');
  });
});

describe('connections page', () => {
  it('shows the idle view with the known devices while stopped', async () => {
    await render('/connections?owner=all', {
      '/api/v1/overview': () => json(200, overview('stopped')),
      '/api/v1/connections': () => json(200, { devices: [{ key: 'device:tv', device_id: 'tv', name: 'TV', ip: '192.168.50.10', identity_source: 'registered_static' }], connections: [] }),
    });
    expect(page.container.textContent).toContain('尚未启动网络模式');
    expect(page.container.textContent).toContain('TV · 192.168.50.10');
  });

  it('opens filtered to a device named by its device id and keeps a vanished connection in the inspector', async () => {
    let connections = [
      { id: 'c1', owner_key: 'lease:aa:bb:cc:dd:ee:ff', metadata: { network: 'tcp', host: 'example.com', sourceIP: '192.168.50.10' }, chains: ['HK-01', 'Proxy'], start: '2026-01-01T00:00:00Z' },
      { id: 'c2', owner_key: 'gateway-local', metadata: { network: 'udp', host: 'mac.example' }, chains: ['DIRECT'], start: '2026-01-01T00:00:00Z' },
    ];
    await render('/connections?owner=device%3Atv', {
      '/api/v1/overview': () => json(200, overview('running')),
      '/api/v1/device-traffic': () => json(200, {}),
      '/api/v1/connections': () => json(200, {
        gateway_local: { key: 'gateway-local', identity_source: 'gateway_local', active_connections: 1 },
        devices: [{ key: 'lease:aa:bb:cc:dd:ee:ff', device_id: 'tv', name: 'TV', ip: '192.168.50.10', identity_source: 'dhcp_lease', active_connections: 1 }],
        connections,
        gateway_totals: { active_connections: 2 },
        sampled_at: '2026-01-01T00:00:30Z',
      }),
    });
    expect(page.container.querySelector('.connections-page h2')?.textContent).toBe('TV');
    const targets = [...page.container.querySelectorAll('[data-connection-id]')].map((e) => e.textContent);
    expect(targets).toEqual(['example.com']);
    await act(async () => page.container.querySelector<HTMLButtonElement>('[data-connection-id="c1"]')!.click());
    expect(page.container.querySelector('[role="dialog"]')?.textContent).toContain('当前活跃');
    connections = connections.slice(1);
    await act(async () => new Promise((r) => setTimeout(r, 2100)));
    await settle();
    const inspector = page.container.querySelector('[role="dialog"]');
    expect(inspector?.textContent).toContain('已离开当前快照');
    expect(inspector?.textContent).toContain('Proxy → HK-01');
  });
});
