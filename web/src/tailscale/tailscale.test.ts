import { describe, expect, test } from 'vitest';
import {
  blockingConflicts,
  canForgetIdentity,
  defaultSettings,
  draftDirty,
  normalizeExitNode,
  peerChosen,
  saveLabel,
  saveRefusal,
  settingsOf,
  setExitNode,
  splitList,
  statusPill,
  tailnetSuffix,
  togglePeer,
  toggleSubnet,
  type TailscaleDiscovery,
} from './tailscale';

// A recorded discovery of the local client.
const discovery: TailscaleDiscovery = {
  available: true,
  magic_dns_suffix: 'tail1234.ts.net.',
  peers: [
    { id: 'n1', name: 'nas', dns_name: 'nas.tail1234.ts.net.', tailscale_ips: ['100.64.0.5', 'fd7a:115c:a1e0::5'], online: true, exit_node_option: true, subnet_routes: ['10.10.0.0/24'] },
    { id: 'n2', name: 'v6only', dns_name: 'v6only.tail1234.ts.net.', tailscale_ips: ['fd7a:115c:a1e0::6'] },
  ],
  subnet_route_conflicts: [{ route: '10.10.0.0/24', interface: 'utun4' }],
};

describe('draft', () => {
  const saved = settingsOf({ settings: { enabled: true, peer_cidrs: ['100.64.0.5/32'] } });
  test('missing settings take the defaults', () => {
    expect(settingsOf(null)).toEqual(defaultSettings());
    expect(saved).toMatchObject({ enabled: true, display_name: 'Tailnet', hostname: 'nimbrel-mac', allow_mac: true, peer_cidrs: ['100.64.0.5/32'] });
  });
  test.each([
    ['unchanged', {}, '', false],
    ['only a typed key', {}, 'tskey-auth-x', true],
    ['only blanks typed', {}, '   ', false],
    ['a list reordered', { peer_cidrs: ['100.64.0.5/32', 'x'] }, '', true],
    ['the exit node', { exit_node: '100.64.0.5' }, '', true],
  ])('%s: changed = %s', (_name, change, key, dirty) => {
    expect(draftDirty({ ...saved, ...change }, saved, key)).toBe(dirty);
  });
});

describe('discovery into settings', () => {
  test.each([
    ['nas', '100.64.0.5'],
    ['NAS.tail1234.ts.net', '100.64.0.5'],
    ['fd7a:115c:a1e0::5', '100.64.0.5'],
    ['v6only', 'fd7a:115c:a1e0::6'],
    ['100.99.0.1', '100.99.0.1'],
    ['  ', ''],
  ])('exit node %j is stored as %j', (value, stored) => {
    expect(normalizeExitNode(value, discovery)).toBe(stored);
  });

  test('a peer adds and removes its addresses as host routes', () => {
    const on = togglePeer(defaultSettings(), discovery.peers![0], true);
    expect(on.peer_cidrs).toEqual(['100.64.0.5/32', 'fd7a:115c:a1e0::5/128']);
    expect(peerChosen(on, discovery.peers![0])).toBe(true);
    expect(togglePeer(on, discovery.peers![0], false).peer_cidrs).toEqual([]);
  });

  test('choosing a subnet route turns accepting routes on; clearing the last turns it off', () => {
    const on = toggleSubnet(defaultSettings(), '10.10.0.0/24', true);
    expect(on).toMatchObject({ subnet_routes: ['10.10.0.0/24'], accept_routes: true });
    expect(toggleSubnet(on, '10.10.0.0/24', false)).toMatchObject({ subnet_routes: [], accept_routes: false });
  });

  test('the tailnet suffix loses its wildcard and dots', () => {
    expect(tailnetSuffix('*.Tail1234.ts.net.')).toBe('tail1234.ts.net');
    expect(tailnetSuffix('.tail1234.ts.net')).toBe('tail1234.ts.net');
  });

  test('clearing the exit node clears LAN access with it', () => {
    const withExit = { ...setExitNode(defaultSettings(), '100.64.0.5'), exit_node_allow_lan_access: true };
    expect(setExitNode(withExit, '').exit_node_allow_lan_access).toBe(false);
  });

  test('list editors split at blanks and commas and drop duplicates', () => {
    expect(splitList(' a.ts.net, b.ts.net\nb.ts.net  c ')).toEqual(['a.ts.net', 'b.ts.net', 'c']);
  });

  test('a chosen route taken over by the local client blocks only while the gateway runs', () => {
    const chosen = toggleSubnet(defaultSettings(), '10.10.0.0/24', true);
    expect(blockingConflicts(chosen, discovery, true)).toHaveLength(1);
    expect(blockingConflicts(chosen, discovery, false)).toHaveLength(0);
    expect(blockingConflicts(defaultSettings(), discovery, true)).toHaveLength(0);
  });
});

describe('card', () => {
  test.each([
    [null, '正在读取'],
    [{ settings: { enabled: false }, identity_present: true }, '已停用 · 身份保留'],
    [{ settings: { enabled: false } }, '未启用'],
    [{ settings: { enabled: true }, runtime_state: 'pending_gateway_start' }, '等待网关启动'],
    [{ settings: { enabled: true }, runtime_state: 'loaded' }, '已载入 · 按需连接'],
  ])('%o shows %s', (record, pill) => {
    expect(statusPill(record)).toBe(pill);
  });

  test.each([
    [{ identity_present: true, settings: { enabled: false } }, false, true],
    [{ identity_present: true, settings: { enabled: false } }, true, false],
    [{ identity_present: true, settings: { enabled: true } }, false, false],
    [{ identity_present: false, settings: { enabled: false } }, false, false],
  ])('forget identity for %o (running %s): %s', (record, running, allowed) => {
    expect(canForgetIdentity(record, running)).toBe(allowed);
  });

  test('enabling for the first time needs a typed key; a stored key or identity does not', () => {
    const enabled = { ...defaultSettings(), enabled: true };
    expect(saveRefusal(enabled, { auth_key_present: false }, '')).toMatch(/^首次连接需要填写 Auth Key/);
    expect(saveRefusal(enabled, { auth_key_present: false }, 'tskey-auth-1')).toBe('');
    expect(saveRefusal(enabled, { identity_present: true }, '')).toBe('');
    expect(saveRefusal(defaultSettings(), {}, '')).toBe('');
  });

  test.each([
    [true, true, '应用并重载'],
    [true, false, '保存，随网关启动'],
    [false, true, '仅保存配置'],
  ])('enabled %s, running %s: %s', (enabled, running, label) => {
    expect(saveLabel({ ...defaultSettings(), enabled }, running)).toBe(label);
  });
});
