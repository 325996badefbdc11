import { beforeEach, describe, expect, it } from 'vitest';
import { formatRate } from '../connections/status';
import { applyLanguage, resetLanguageStateForTest } from '../i18n';
import type { Overview } from '../frame/types';
import {
  activity, configState, deviceIdentity, deviceListState, deviceName, deviceRows, gatewayLine, headerAction, lastHop, macIdentity,
  services, splitRate, visibleWarnings, type TrafficReply,
} from './dashboard';

beforeEach(() => {
  resetLanguageStateForTest();
  applyLanguage('zh-Hans');
});

const overview = (gateway: string, extra: Partial<Overview> & { status?: Record<string, unknown> } = {}): Overview => ({
  ...extra,
  status: { gateway, runtime_state: gateway === 'stopped' ? 'none' : 'active', ...extra.status },
});

// A reply as the control service sends it for one leased device and the Mac.
const reply: TrafficReply = {
  gateway_rates: { upload: 1500, download: 250000 },
  totals: { devices: 1, active_connections: 5, upload_rate: 1000, download_rate: 200000 },
  gateway_local: { active_connections: 2, transport: 'tun', upload_rate: 500, download_rate: 50000 },
  devices: [{ key: 'lease:aa:bb:cc:dd:ee:ff', mac: 'AA:BB:CC:DD:EE:FF', ip: '192.168.50.120', identity_source: 'dhcp_lease', online: true, active_connections: 5 }],
  unidentified_device_connections: 2,
  unclassified_connections: 1,
};

describe('header button', () => {
  it.each([
    ['no overview yet', null, '启动网关', true, 'page'],
    ['stopped', overview('stopped'), '启动网关', false, 'page'],
    ['running', overview('running'), '停止网关', false, 'bottom'],
    ['degraded', overview('degraded'), '停止网关', false, 'bottom'],
    ['starting: no click can act on it', overview('starting'), '启动网关', true, 'page'],
    ['interrupted by a reboot', overview('degraded', { status: { runtime_state: 'interrupted' } }), '安全清理旧状态', false, 'control'],
  ])('%s', (_, record, label, disabled, target) => {
    const action = headerAction(record);
    expect([action.label, action.disabled, action.target]).toEqual([label, disabled, target]);
  });
});

describe('warnings', () => {
  const reboot = 'gateway runtime was interrupted by a system reboot; run stop to clean up';
  it('hides the reboot warning only while the interrupted notice stands in for it', () => {
    const interrupted = overview('degraded', { status: { runtime_state: 'interrupted' }, warnings: [reboot, 'dnsmasq lease file unreadable'] });
    expect(visibleWarnings(interrupted)).toEqual(['dnsmasq lease file unreadable']);
    expect(visibleWarnings(overview('running', { warnings: [reboot] }))).toEqual([reboot]);
  });
});

describe('gateway card', () => {
  it.each([
    ['no drift', overview('running'), 'running', '已同步', false],
    ['drift while starting', overview('running', { drift: true }), 'starting', '正在应用…', false],
    ['drift while stopped', overview('stopped', { drift: true }), 'stopped', '下次启动应用', false],
    ['drift while running', overview('running', { drift: true }), 'running', '待应用', true],
  ])('config state: %s', (_, record, display, text, warning) => {
    expect(configState(record, display)).toEqual({ text, warning });
  });

  it('shows the status detail, else interface and LAN IP, else waits', () => {
    expect(gatewayLine(overview('running', { status: { interface: 'en7', lan_ip: '192.168.50.1' } }), '')).toBe('en7 · 192.168.50.1');
    expect(gatewayLine(overview('running'), 'TUN 未就绪')).toBe('TUN 未就绪');
    expect(gatewayLine(null, '')).toBe('等待状态');
  });

  it('words both take-overs as the Mac taking over, the way the menu-bar panel does', () => {
    const record = overview('running', { status: { ipv4_takeover: 'ready', ipv6_takeover: 'waiting' } });
    expect(services(record, 'running').slice(4).map((s) => [s.name, s.word, s.tone])).toEqual([
      ['IPv4 接管', '正在接管', 'ok'], ['IPv6 接管', '等待上游 IPv6', 'pending'],
    ]);
  });

  it('names DHCP by whether it is on and shows a failed take-over as not ready while starting', () => {
    const record = overview('running', { status: { dhcp_enabled: false, dhcp: 'running', mihomo: 'running (1.19.0)', tun: 'ready', tun_interface: 'utun9', pf_anchor: 'loaded', ipv4_takeover: 'failed', ipv6_takeover: 'failed' } });
    const settled = services(record, 'degraded');
    expect(settled.map((s) => `${s.name}=${s.word}`)).toEqual([
      'DNS=运行中', 'mihomo=运行中 · 1.19.0', 'TUN · utun9=就绪', 'PF Anchor=已加载', 'IPv4 接管=运行异常', 'IPv6 接管=运行异常',
    ]);
    const starting = services(record, 'starting');
    expect(starting.slice(4).map((s) => [s.word, s.tone])).toEqual([['尚未就绪', 'pending'], ['尚未就绪', 'pending']]);
    expect(services(overview('stopped', { status: { dhcp: 'stopped' } }), 'stopped')[0].name).toBe('DHCP / DNS');
  });

  it('marks an anchor that nobody could check as the recorded state, not as checked', () => {
    const record = overview('running', { status: { pf_anchor: 'loaded_recorded', ipv4_takeover: 'ready_recorded' } });
    expect(services(record, 'running').slice(3, 5).map((s) => [s.word, s.tone])).toEqual([
      ['已加载（按记录，未能复核）', 'pending'], ['正在接管（按记录，未能复核）', 'pending'],
    ]);
  });
});

describe('rates and activity', () => {
  it.each([
    [0, '0', 'B/s'],
    [1500, '1.5', 'kB/s'],
    [123456789, '123', 'MB/s'],
  ])('splits the rate %d into number and unit', (n, number, unit) => {
    expect(splitRate(formatRate(n))).toEqual({ number, unit });
  });

  it('counts attributed device connections without the unidentified ones', () => {
    expect(activity(reply)).toEqual({ total: 2 + 3 + 2 + 1, mac: 2, attributed: 3, unidentified: 2, unclassified: 1 });
    expect(activity({ totals: { active_connections: 1 }, unidentified_device_connections: 4 }).attributed).toBe(0);
    expect(activity(null).total).toBe(0);
  });
});

describe('device rows', () => {
  it.each([
    ['name first', { name: 'TV', hostname: 'tv.lan', mac: 'aa:bb:cc:dd:ee:ff' }, 'TV'],
    ['host name next', { hostname: 'tv.lan', mac: 'aa:bb:cc:dd:ee:ff' }, 'tv.lan'],
    ['no MAC: the address', { ip: '192.168.50.7' }, '当前设备 192.168.50.7'],
    ['a full MAC is cut after three bytes', { mac: 'AA:BB:CC:DD:EE:FF' }, '未知设备 aa:bb:cc:…'],
    ['a short MAC stays whole', { mac: 'AA:BB:CC' }, '未知设备 aa:bb:cc'],
  ])('name: %s', (_, device, name) => {
    expect(deviceName(device)).toBe(name);
  });

  it.each([
    [{ identity_source: 'dhcp_lease', mac: 'AA:BB:CC:DD:EE:FF' }, 'DHCP 已验证 · aa:bb:cc:dd:ee:ff'],
    [{ identity_source: 'registered_static', gateway_target: 'upstream_router', ipv6_blocked: true }, '静态登记 · IPv4 主路由直连 · IPv6 出站已阻止 · MAC 待识别'],
    [{ identity_source: 'observed_traffic', mac: 'aa:bb:cc:dd:ee:01' }, '流量已观察 · aa:bb:cc:dd:ee:01'],
    [{}, '身份来源未标记 · MAC 待识别'],
  ])('identity line %#', (device, line) => {
    expect(deviceIdentity(device)).toBe(line);
  });

  it.each([
    ['stopped', 'tun', '网关本机 · 网关未运行'],
    ['running', 'tun', '网关本机 · TUN'],
    ['running (recovering)', 'explicit_proxy', '网关本机 · 显式代理'],
    ['degraded', 'tun_and_explicit_proxy', '网关本机 · TUN / 显式代理'],
    ['running', 'other', '网关本机 · 本机流量'],
    ['running', undefined, '网关本机 · 暂无活跃连接'],
  ])('the Mac while %s with transport %s', (gateway, transport, line) => {
    expect(macIdentity(gateway, transport)).toBe(line);
  });

  it('puts the Mac first and keys devices as the traffic history does, opening connections by owner key', () => {
    const rows = deviceRows(reply, 'running');
    expect(rows.map((r) => [r.key, r.owner, r.online])).toEqual([
      ['gateway-local', 'gateway-local', true],
      ['aa:bb:cc:dd:ee:ff-192.168.50.120', 'lease:aa:bb:cc:dd:ee:ff', true],
    ]);
    expect(deviceRows(reply, 'stopped')[0].online).toBe(false);
  });

  it.each([
    ['a → b → HK-01', 'HK-01'],
    ['DIRECT', 'DIRECT'],
    ['a →  → ', 'a'],
    ['', '—'],
    [undefined, '—'],
  ])('last hop of %s', (chain, hop) => {
    expect(lastHop(chain)).toBe(hop);
  });
});

describe('device list states', () => {
  it.each([
    ['loading', null, '', 'stopped', { empty: '正在读取设备流量…' }],
    ['error before any reply', null, 'HTTP 502', 'running', { empty: '暂时无法读取设备流量：HTTP 502' }],
    ['error after a reply', { devices: [] }, 'timeout', 'running', { failure: '刷新失败：timeout' }],
    ['core unreadable while running', { connection_error: 'dial' }, '', 'running', { warning: 'mihomo 连接数据暂时不可用；已有设备清单仍会显示。' }],
    ['core unreadable while stopped', { connection_error: 'dial' }, '', 'stopped', { warning: '网关未运行；DHCP 租约或已应用静态登记仍会显示，启动后才有活跃连接流量。' }],
  ])('%s', (_, record, error, gateway, state) => {
    expect(deviceListState(record as TrafficReply | null, error, gateway)).toEqual(state);
  });
});
