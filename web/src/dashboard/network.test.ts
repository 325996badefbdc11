import { beforeEach, describe, expect, it } from 'vitest';
import type { Overview } from '../frame/types';
import { applyLanguage, resetLanguageStateForTest } from '../i18n';
import {
  applyMACs, fillFromDefaults, FillError, gatewayControl, ipv6Checklist, ipv6ReasonText, ipv6State, isEditable, isFirstTimeSetup,
  needsMigration, prefixMask, resolveMACs,
  setTransparentMode, splitList, switchMode, type ControlConfig,
} from './network';

beforeEach(() => {
  resetLanguageStateForTest();
  applyLanguage('zh-Hans');
});

// The example configuration as a fresh install has it.
const example: ControlConfig = {
  revision: 'r1',
  gateway: { mode: 'isolated_lan', interface: 'en0', lan_ip: '192.168.50.1', lan_prefix_len: 24, upstream_interface: 'en0' },
  dhcp: { enabled: true, range_start: '192.168.50.100', range_end: '192.168.50.200', lease_time: '12h' },
  dns: { listen: '192.168.50.1', upstream: '127.0.0.1#1053', ipv6: true },
  transparent: { mode: 'off', tun_ipv6: 'auto', ipv6_shared_l2_ready: true },
  local_system_proxy: { enabled: true },
  device_policy: { enabled: false, protected_ipv4: [] },
};

const overview = (gateway: string, recovery?: Overview['recovery']): Overview => ({ status: { gateway }, recovery });

describe('editable', () => {
  it.each([
    ['stopped', overview('stopped'), false, false, true],
    ['running', overview('running'), false, false, false],
    ['degraded', overview('degraded'), false, false, false],
    ['busy', overview('stopped'), true, false, false],
    ['filling defaults', overview('stopped'), false, true, false],
    ['no overview', null, false, false, false],
    ['recovery prepared only', overview('stopped', { required: true, stage: 'prepared' }), false, false, true],
    ['recovery in progress', overview('stopped', { required: true, stage: 'gateway_stopped_waiting_router_dhcp' }), false, false, false],
  ])('%s', (_, record, busy, filling, editable) => {
    expect(isEditable(record, busy, filling)).toBe(editable);
  });
});

describe('first-time setup', () => {
  it('is the example configuration and nothing else', () => {
    expect(isFirstTimeSetup(example)).toBe(true);
    expect(isFirstTimeSetup({ ...example, gateway: { ...example.gateway, interface: 'en7' } })).toBe(false);
    expect(isFirstTimeSetup({ ...example, dns: { listen: '192.168.50.2' } })).toBe(false);
  });
});

describe('mode switch', () => {
  it('sets TUN and turns DHCP off for the side router, and keeps TUN on the way back', () => {
    const side = switchMode(example, 'same_lan');
    expect([side.gateway?.mode, side.dhcp?.enabled, side.transparent?.mode, side.transparent?.ipv6_shared_l2_ready]).toEqual(['same_lan', false, 'tun', false]);
    const back = switchMode(side, 'isolated_lan');
    expect([back.dhcp?.enabled, back.transparent?.mode]).toEqual([true, 'tun']);
    expect(switchMode(example, 'same_wifi_dhcp')).toMatchObject({ dhcp: { enabled: true }, transparent: { mode: 'tun' } });
  });

  it('keeps the shared-LAN confirmation when the mode stays', () => {
    const ready = { ...example, gateway: { ...example.gateway, mode: 'same_lan' } };
    expect(switchMode(ready, 'same_lan').transparent?.ipv6_shared_l2_ready).toBe(true);
  });

  it('turning TUN off also turns off what needs it', () => {
    const off = setTransparentMode({ ...example, transparent: { mode: 'tun', tun_ipv6: 'auto' } }, 'off');
    expect([off.dns?.ipv6, off.transparent?.tun_ipv6, off.local_system_proxy?.enabled, off.transparent?.mode]).toEqual([false, 'off', false, 'off']);
  });
});

describe('fill from the current network', () => {
  const wifi = switchMode(example, 'same_wifi_dhcp');
  const defaults = {
    snapshot: { network_service: 'Wi-Fi', interface: 'en0', router: '192.168.1.1' },
    gateway_ipv4: '192.168.1.2',
    lan_prefix_len: 24,
    dhcp_range_start: '192.168.1.100',
    dhcp_range_end: '192.168.1.200',
    bypass_dns: [],
  };

  it('fills addresses, range and the router for the take-over', () => {
    const { draft, fields } = fillFromDefaults(wifi, 'same_wifi_dhcp', defaults);
    expect(draft.gateway).toMatchObject({ interface: 'en0', upstream_interface: 'en0', lan_ip: '192.168.1.2', lan_prefix_len: 24 });
    expect(draft.dns?.listen).toBe('192.168.1.2');
    expect(draft.dhcp).toMatchObject({ range_start: '192.168.1.100', range_end: '192.168.1.200', bypass_gateway: '192.168.1.1', bypass_dns: ['192.168.1.1'] });
    expect(fields).toContain('主路由 DNS');
  });

  it('leaves the DHCP range alone for the side router', () => {
    const side = switchMode(example, 'same_lan');
    const { draft } = fillFromDefaults(side, 'same_lan', defaults);
    expect(draft.dhcp?.range_start).toBe('192.168.50.100');
    expect(draft.gateway?.lan_ip).toBe('192.168.1.2');
  });

  it('refuses with the blockers joined and changes nothing when the mode moved on', () => {
    expect(() => fillFromDefaults(wifi, 'same_wifi_dhcp', { blockers: ['a', 'b'] })).toThrow(new FillError('a；b'));
    expect(fillFromDefaults(example, 'same_wifi_dhcp', defaults)).toEqual({ draft: example, fields: [] });
  });
});

describe('gateway control', () => {
  it.each([
    ['stopped, saved', overview('stopped'), false, false, '启动独立下游 LAN', false, ''],
    ['running', overview('running'), false, true, '停止独立下游 LAN', false, ''],
    ['running with unsaved edits can still stop', overview('running'), true, true, '停止独立下游 LAN', false, ''],
    ['stopped with unsaved edits', overview('stopped'), true, false, '启动独立下游 LAN', true, '网络配置有未保存的修改。保存后才能启动网关。'],
    ['degraded: still stoppable', overview('degraded'), false, true, '停止独立下游 LAN', false, ''],
    ['starting', overview('starting'), false, false, '启动独立下游 LAN', true, '当前网关状态无法确认；为避免重复启动，运行控制暂时不可用。'],
  ])('%s', (_, record, dirty, running, label, disabled, reason) => {
    const control = gatewayControl(record, 'isolated_lan', false, dirty);
    expect([control.running, control.label, control.disabled, control.reason]).toEqual([running, label, disabled, reason]);
  });

  it('names the operation under way instead of the status it is changing', () => {
    const starting = { ...overview('stopped'), presentation: { state: 'starting', phase: 'starting_mihomo' } };
    expect(gatewayControl(starting, 'isolated_lan', false, false).pill).toBe('正在启动');
    expect(gatewayControl({ ...overview('stopped'), presentation: { state: 'stopped' } }, 'isolated_lan', false, false).pill).toBe('已停止');
  });

  it('is disabled without an overview and while busy', () => {
    expect(gatewayControl(null, 'same_lan', false, false)).toMatchObject({ disabled: true, pill: '状态未知' });
    expect(gatewayControl(overview('stopped'), 'same_lan', true, false).disabled).toBe(true);
  });
});

describe('device identities before leaving the side router', () => {
  const sideSaved = { ...example, gateway: { ...example.gateway, mode: 'same_lan' } };
  it('is asked only when leaving the side router with device policy on', () => {
    const draft = { ...switchMode(sideSaved, 'same_wifi_dhcp'), device_policy: { enabled: true } };
    expect(needsMigration(sideSaved, draft)).toBe(true);
    expect(needsMigration(sideSaved, { ...draft, device_policy: { enabled: false } })).toBe(false);
    expect(needsMigration(example, draft)).toBe(false);
  });

  it('resolves a device seen at its address with exactly one unused MAC, and pauses the others', () => {
    const devices = [
      { id: 'tv', ipv4: '192.168.1.10' },
      { id: 'phone', ipv4: '192.168.1.11' },
      { id: 'pad', ipv4: '192.168.1.12' },
      { id: 'box', ipv4: '192.168.1.13' },
      { id: 'laptop', mac: 'AA-BB-CC-DD-EE-05', ipv4: '192.168.1.14' },
    ];
    const observed = [
      { ip: '192.168.1.10', mac: 'AA:BB:CC:DD:EE:01' },
      { ip: '192.168.1.12', mac: 'aa:bb:cc:dd:ee:02' },
      { ip: '192.168.1.12', mac: 'aa:bb:cc:dd:ee:03' },
      { ip: '192.168.1.13', mac: 'aa:bb:cc:dd:ee:05' },
      { ip: '192.168.1.11', mac: 'not-a-mac' },
    ];
    const migration = resolveMACs(devices, observed);
    expect(migration.resolved.map((r) => [r.device.id, r.mac])).toEqual([['tv', 'aa:bb:cc:dd:ee:01']]);
    // phone: no valid MAC; pad: two MACs; box: the MAC another device of the policy already has.
    expect(migration.unresolved.map((d) => d.id)).toEqual(['phone', 'pad', 'box']);
    const policy = applyMACs({ devices, profiles: [] }, migration);
    expect(policy.devices.map((d) => d.mac ?? '')).toEqual(['aa:bb:cc:dd:ee:01', '', '', '', 'AA-BB-CC-DD-EE-05']);
    expect(policy.profiles).toEqual([]);
  });

  it('gives one observed MAC to one device only', () => {
    const migration = resolveMACs([{ id: 'a', ipv4: '10.0.0.5' }, { id: 'b', ipv4: '10.0.0.5' }], [{ ip: '10.0.0.5', mac: 'aa:bb:cc:dd:ee:01' }]);
    expect([migration.resolved.length, migration.unresolved.map((d) => d.id)]).toEqual([1, ['b']]);
  });
});

describe('small forms', () => {
  it.each([[24, '255.255.255.0'], [8, '255.0.0.0'], [30, '255.255.255.252'], [16, '255.255.0.0']])('/%d is %s', (prefix, mask) => {
    expect(prefixMask(prefix)).toBe(mask);
  });
  it('splits a comma list, trimming and dropping empty items', () => {
    expect(splitList(' 192.168.1.5, ,192.168.1.6 ,')).toEqual(['192.168.1.5', '192.168.1.6']);
  });
});

describe('downstream IPv6', () => {
  const tun = { ...example, transparent: { mode: 'tun', tun_ipv6: 'auto' } };
  it.each([
    ['before a start, off', {}, false, example, '已关闭'],
    ['before a start, auto', {}, false, tun, '自动 · 待启动'],
    ['ready', { ipv6_packet: 'ready' }, true, tun, '正在接管'],
    ['failed', { ipv6_packet: 'failed' }, true, tun, '运行异常'],
    ['no native upstream', { ipv6_packet: 'stopped', ipv6_reason: 'native_ipv6_unavailable' }, true, tun, '等待上游 IPv6'],
    ['requested off', { tun_ipv6_requested: 'off', ipv6_packet: 'disabled' }, true, tun, '已关闭'],
    ['anything else', { ipv6_packet: 'stopped' }, true, tun, '尚未建立'],
  ])('%s', (_, status, running, draft, text) => {
    expect(ipv6State(status, running, draft)).toBe(text);
  });

  it.each([
    ['native_ipv6_unavailable', '上游没有原生 IPv6，等待上游提供 IPv6 后再接管'],
    ['native_detection_failed: route: timeout', '原生 IPv6 检测失败：route: timeout'],
    ['something_new', 'something_new'],
    ['', '—'],
  ])('reason %s', (reason, text) => {
    expect(ipv6ReasonText(reason)).toBe(text);
  });

  it('checks the interfaces the topology needs', () => {
    const shared = { ...example, gateway: { ...example.gateway, interface: 'en0', upstream_interface: 'en0' } };
    expect(ipv6Checklist('isolated_lan', shared)[0].ok).toBe(false);
    expect(ipv6Checklist('same_lan', shared)[0].ok).toBe(true);
    expect(ipv6Checklist('same_wifi_dhcp', { ...shared, transparent: { ipv6_shared_l2_ready: false } })[1].ok).toBe(false);
  });
});
