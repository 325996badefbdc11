import { describe, expect, test } from 'vitest';
import {
  addressExample,
  applyRegistration,
  connectionRefreshOffered,
  deriveDeviceID,
  deviceEntries,
  displayName,
  exitCandidates,
  leaseEnded,
  normalizePolicy,
  rebindBlocked,
  registrationCandidates,
  removeDevice,
  searchEntries,
  setRouteMode,
  validateRegistration,
  type CompiledDevice,
  type DevicesReply,
  type PolicySet,
  type RegistrationForm,
} from './model';

// A recorded policy and devices answer of a gateway in the "same_wifi_dhcp" topology.
const policy: PolicySet = normalizePolicy({
  devices: [
    { id: 'tv', name: 'TV', mac: 'aa:bb:cc:dd:ee:01', ipv4: '192.168.50.10', profile: 'family', egress_mode: 'dedicated' },
    { id: 'laptop', name: 'Laptop', mac: 'aa:bb:cc:dd:ee:02', ipv4: '192.168.50.11', profile: 'family', egress_mode: 'inherit_global' },
    { id: 'phone', mac: '', ipv4: '192.168.50.12', profile: 'family', egress_mode: 'dedicated' },
    { id: 'printer', mac: 'aa:bb:cc:dd:ee:04', ipv4: '192.168.50.13', profile: 'family' },
    { id: 'far', mac: 'aa:bb:cc:dd:ee:05', ipv4: '10.0.0.5', profile: 'family', egress_mode: 'dedicated' },
  ],
  profiles: [{ id: 'family', default_policies: ['DIRECT'], rules: [] }],
});

const compiled = (d: Partial<CompiledDevice> & { id: string }): CompiledDevice => ({
  mac: '', ipv4: '', profile: 'family', gateway_target: 'nimbrel', egress_mode: 'dedicated', groups: {}, ...d,
});

const reply: DevicesReply = {
  desired_digest: 'a'.repeat(64),
  applied_digest: 'b'.repeat(64),
  drift: true,
  applied: true,
  applied_devices: [
    compiled({ id: 'tv', mac: 'AA:BB:CC:DD:EE:01', ipv4: '192.168.50.10', groups: { default: 'device/tv/default' } }),
    compiled({ id: 'laptop', mac: 'aa:bb:cc:dd:ee:02', ipv4: '192.168.50.11', egress_mode: 'dedicated' }),
    compiled({ id: 'printer', mac: 'aa:bb:cc:dd:ee:04', ipv4: '192.168.50.13', egress_mode: 'legacy_fallback' }),
    compiled({ id: 'old', mac: 'aa:bb:cc:dd:ee:09', ipv4: '192.168.50.99' }),
  ],
  changed_devices: [],
  out_of_lan_devices: ['far'],
  leases: [
    { ip: '192.168.50.10', mac: 'aa:bb:cc:dd:ee:01', online: true, expires_at: '2999-01-01T00:00:00Z' },
    { ip: '192.168.50.13', mac: 'aa:bb:cc:dd:ee:04', online: true, expires_at: '2000-01-01T00:00:00Z' },
    { ip: '192.168.50.40', mac: 'aa:bb:cc:dd:ee:40', hostname: 'kindle', online: false },
  ],
  observed_devices: [],
};

describe('device list', () => {
  const entries = deviceEntries(policy, reply, 'same_wifi_dhcp');
  const byID = Object.fromEntries(entries.map((e) => [e.id, e]));

  test.each([
    // MAC differs only in case: still applied.
    ['tv', 'applied', 'ready', false],
    // The egress mode changed since the last start.
    ['laptop', 'updated', 'waiting', true],
    ['phone', 'paused', undefined, true],
    // Applied as it is, but without an egress mode (legacy) and with an expired lease.
    ['printer', 'applied', 'waiting', true],
    ['far', 'out_of_lan', undefined, true],
    ['old', 'removing', 'waiting', true],
  ])('%s is %s (identity %s, attention %s)', (id, state, identity, attention) => {
    expect(byID[id].state).toBe(state);
    expect(byID[id].identity).toBe(identity);
    expect(byID[id].attention).toBe(attention);
  });

  test('every desired device comes first, then the applied ones no longer desired', () => {
    expect(entries.map((e) => e.id)).toEqual(['tv', 'laptop', 'phone', 'printer', 'far', 'old']);
  });

  test('a device the server lists as changed is updated even when the fields look equal', () => {
    const changed = deviceEntries(policy, { ...reply, changed_devices: ['tv'] }, 'same_wifi_dhcp');
    expect(changed[0].state).toBe('updated');
  });

  test('a device without a MAC waits for it only outside "same_lan"', () => {
    const sameLAN = deviceEntries(policy, { ...reply, applied_devices: [] }, 'same_lan');
    expect(sameLAN.find((e) => e.id === 'phone')?.state).toBe('pending');
  });

  test('an upstream-router device compares what was asked for, not the compiled egress', () => {
    const desired = normalizePolicy({ devices: [{ id: 'tv', mac: 'aa:bb:cc:dd:ee:01', ipv4: '192.168.50.10', profile: 'family', gateway_target: 'upstream_router', egress_mode: 'dedicated' }] });
    const applied = [compiled({ id: 'tv', mac: 'aa:bb:cc:dd:ee:01', ipv4: '192.168.50.10', gateway_target: 'upstream_router', egress_mode: 'inherit_global', configured_egress_mode: 'dedicated' })];
    expect(deviceEntries(desired, { ...reply, applied_devices: applied, out_of_lan_devices: [] }, 'same_wifi_dhcp')[0].state).toBe('applied');
  });

  test('search looks at name, id, addresses and MACs; the attention toggle keeps problems only', () => {
    expect(searchEntries(entries, 'EE:02', false).map((e) => e.id)).toEqual(['laptop']);
    expect(searchEntries(entries, '192.168.50.99', false).map((e) => e.id)).toEqual(['old']);
    expect(searchEntries(entries, '', true).map((e) => e.id)).toEqual(['laptop', 'phone', 'printer', 'far', 'old']);
  });
});

describe('identity in "same_lan"', () => {
  const applied = compiled({ id: 'tv', mac: 'aa:bb:cc:dd:ee:01', ipv4: '192.168.50.10' });
  const desired = normalizePolicy({ devices: [{ id: 'tv', mac: 'aa:bb:cc:dd:ee:01', ipv4: '192.168.50.10', profile: 'family', egress_mode: 'dedicated' }], profiles: [{ id: 'family', default_policies: ['DIRECT'] }] });
  test.each([
    ['traffic with its MAC', [{ ip: '192.168.50.10', mac: 'aa:bb:cc:dd:ee:01', active_connections: 3, neighbor_observed: true }], 'ready', undefined],
    ['another MAC at its address', [{ ip: '192.168.50.10', mac: 'aa:bb:cc:dd:ee:77', active_connections: 3, neighbor_observed: true }], 'conflict', undefined],
    ['seen without traffic', [{ ip: '192.168.50.10', mac: 'aa:bb:cc:dd:ee:01', active_connections: 0, neighbor_observed: true }], 'observed', undefined],
    ['its MAC active at one other address', [{ ip: '192.168.50.30', mac: 'aa:bb:cc:dd:ee:01', active_connections: 2, neighbor_observed: true }], 'address_changed', '192.168.50.30'],
    ['its MAC at two other addresses', [
      { ip: '192.168.50.30', mac: 'aa:bb:cc:dd:ee:01', active_connections: 2, neighbor_observed: true },
      { ip: '192.168.50.31', mac: 'aa:bb:cc:dd:ee:01', active_connections: 1, neighbor_observed: true },
    ], 'waiting', undefined],
    ['nothing seen', [], 'waiting', undefined],
  ])('%s: %s', (_name, observed, identity, address) => {
    const [entry] = deviceEntries(desired, { applied_devices: [applied], observed_devices: observed }, 'same_lan');
    expect(entry.identity).toBe(identity);
    expect(entry.currentAddress).toBe(address);
    expect(entry.attention).toBe(identity === 'conflict' || identity === 'address_changed');
  });
});

describe('registration', () => {
  const form = (f: Partial<RegistrationForm>): RegistrationForm => ({
    name: 'Living Room TV', mac: 'AA:BB:CC:00:11:22 ', ipv4: '192.168.50.20', gatewayTarget: '', egressMode: 'dedicated',
    profileChoice: 'new', profile: '', dedicatedCandidates: [], ...f,
  });

  test.each([
    ['same_lan', { mac: '' }, ''],
    ['same_wifi_dhcp', { mac: '' }, '请填写设备名称、MAC 和固定 IPv4。'],
    ['same_lan', { name: ' ' }, '请填写设备名称和固定 IPv4；MAC 可以留空。'],
    ['same_lan', { mac: '', gatewayTarget: 'upstream_router' as const }, '请填写设备名称、MAC 和固定 IPv4。'],
    ['same_wifi_dhcp', { egressMode: '' as const }, '请选择“跟随网关规则”或“独立设备出口”。'],
    ['same_wifi_dhcp', { gatewayTarget: 'upstream_router' as const }, '请先在局域网 DHCP 接管的网络设置中确认主路由网关与 DNS。'],
    ['same_wifi_dhcp', { profileChoice: 'existing' as const }, '请选择一个现有 Profile。'],
  ])('in %s, %o gives %j', (topology, change, message) => {
    expect(validateRegistration(form(change), { topology, routerBypassReady: false, savedUpstream: false })).toBe(message);
  });

  test('the upstream router is allowed once the bypass is ready, or when already saved so in "same_lan"', () => {
    const upstream = form({ gatewayTarget: 'upstream_router' });
    expect(validateRegistration(upstream, { topology: 'same_wifi_dhcp', routerBypassReady: true, savedUpstream: false })).toBe('');
    expect(validateRegistration(upstream, { topology: 'same_lan', routerBypassReady: true, savedUpstream: false })).not.toBe('');
    expect(validateRegistration(upstream, { topology: 'same_lan', routerBypassReady: false, savedUpstream: true })).toBe('');
  });

  test.each([
    ['Living Room TV', '', '', [], 'living-room-tv'],
    ['Living Room TV', '', '', ['living-room-tv'], 'living-room-tv-2'],
    ['Living Room TV', '', '', ['living-room-tv', 'living-room-tv-2'], 'living-room-tv-3'],
    ['客厅电视', 'AA:BB:CC:00:11:22', '', [], 'device-001122'],
    ['客厅电视', '', '192.168.50.20', [], 'device-a83214'],
    ['***', '', '', [], 'device-new'],
    ['  Snake_case--Name!  ', '', '', [], 'snake_case--name'],
  ])('%j (MAC %j, IPv4 %j, taken %j) becomes %s', (name, mac, ipv4, taken, id) => {
    expect(deriveDeviceID(name, mac, ipv4, new Set(taken))).toBe(id);
  });

  test('a new device gets its own profile with the chosen candidates; a second one with the same name a new id', () => {
    const first = applyRegistration(policy, form({ dedicatedCandidates: ['Proxy-A'] }));
    expect(first.id).toBe('living-room-tv');
    const device = first.policy.devices.at(-1)!;
    expect(device).toEqual({ id: 'living-room-tv', name: 'Living Room TV', mac: 'aa:bb:cc:00:11:22', ipv4: '192.168.50.20', profile: 'living-room-tv-policy', egress_mode: 'dedicated' });
    expect(first.policy.profiles.at(-1)).toEqual({ id: 'living-room-tv-policy', default_policies: ['Proxy-A'], on_unsupported: 'reject', rules: [] });
    const second = applyRegistration(first.policy, form({ mac: 'aa:bb:cc:00:11:33', ipv4: '192.168.50.21' }));
    expect(second.id).toBe('living-room-tv-2');
    expect(second.policy.profiles.at(-1)?.default_policies).toEqual(['DIRECT']);
    // The draft the page holds is not touched.
    expect(policy.devices).toHaveLength(5);
  });

  test('an existing device matched by MAC keeps its id and profile and is replaced in place', () => {
    const { policy: next, id } = applyRegistration(policy, form({ name: 'TV 2', mac: 'AA:BB:CC:DD:EE:01', ipv4: '192.168.50.50', egressMode: 'inherit_global' }));
    expect(id).toBe('tv');
    expect(next.devices[0]).toMatchObject({ id: 'tv', name: 'TV 2', profile: 'family', ipv4: '192.168.50.50', egress_mode: 'inherit_global' });
    expect(next.devices).toHaveLength(5);
    expect(next.profiles).toHaveLength(1);
  });

  test('candidates: leases outside "same_lan", then observed devices, busiest and online first', () => {
    const withObserved: DevicesReply = {
      ...reply,
      observed_devices: [
        { ip: '192.168.50.9', active_connections: 0, neighbor_observed: true, mac: 'aa:00:00:00:00:09' },
        { ip: '192.168.50.8', active_connections: 5 },
      ],
    };
    const list = registrationCandidates(withObserved, 'same_wifi_dhcp');
    expect(list.map((c) => `${c.ipv4}/${c.source}`)).toEqual([
      '192.168.50.8/traffic', '192.168.50.10/dhcp', '192.168.50.13/dhcp', '192.168.50.9/neighbor', '192.168.50.40/dhcp',
    ]);
    expect(list.find((c) => c.ipv4 === '192.168.50.40')?.name).toBe('kindle');
    expect(registrationCandidates(withObserved, 'same_lan').map((c) => c.ipv4)).toEqual(['192.168.50.8', '192.168.50.9']);
  });
});

describe('registration hints', () => {
  test.each([
    ['192.168.50.0/24', '192.168.50.20'],
    ['10.8.0.0/16', '10.8.0.20'],
    ['172.16.5.77/24', '172.16.5.20'],
    ['192.168.50.0/30', '192.168.1.20'],
    ['', '192.168.1.20'],
    [undefined, '192.168.1.20'],
    ['300.1.1.0/24', '192.168.1.20'],
  ])('the fixed IPv4 example for %s is %s', (prefix, example) => {
    expect(addressExample(prefix)).toBe(example);
  });

  test('candidates show one form of each hardware address and a registration stores it', () => {
    const reply = {
      leases: [{ ip: '192.168.50.112', mac: '62:ED:FF:01:0A:03', hostname: '', online: true }],
      observed_devices: [{ ip: '192.168.50.113', mac: '62:ed:ff:1:a:4', active_connections: 1 }],
    } as unknown as DevicesReply;
    expect(registrationCandidates(reply, 'same_wifi_dhcp').map((c) => c.mac)).toEqual(['62:ed:ff:01:0a:04', '62:ed:ff:01:0a:03']);
    const { policy } = applyRegistration(normalizePolicy({}), {
      name: 'TV', mac: ' 62-ED-FF-1-A-3 ', ipv4: '192.168.50.112', gatewayTarget: '', egressMode: 'dedicated',
      profileChoice: 'new', profile: '', dedicatedCandidates: [],
    });
    expect(policy.devices[0].mac).toBe('62:ed:ff:01:0a:03');
  });
});

describe('editing devices', () => {
  test.each([
    ['upstream_router', { gateway_target: 'upstream_router', egress_mode: 'dedicated' }],
    ['inherit_global', { egress_mode: 'inherit_global' }],
    ['dedicated', { egress_mode: 'dedicated' }],
  ] as const)('route mode %s', (mode, expected) => {
    const upstream = setRouteMode(policy, 'tv', 'upstream_router');
    const next = setRouteMode(upstream, 'tv', mode);
    const { id: _id, name: _n, mac: _m, ipv4: _i, profile: _p, ...routing } = next.devices[0];
    expect(routing).toEqual(expected);
  });

  test('an upstream-router device without an egress mode gets "inherit_global"', () => {
    expect(setRouteMode(policy, 'printer', 'upstream_router').devices[3]).toMatchObject({ gateway_target: 'upstream_router', egress_mode: 'inherit_global' });
  });

  test('removing a device takes its own profiles unless another device uses them', () => {
    const own = normalizePolicy({
      devices: [
        { id: 'tv', mac: '', ipv4: '1.1.1.1', profile: 'tv-policy-2' },
        { id: 'pc', mac: '', ipv4: '1.1.1.2', profile: 'tv-policy' },
      ],
      profiles: [{ id: 'tv-policy' }, { id: 'tv-policy-2' }, { id: 'tv-policy-x' }, { id: 'family' }],
    });
    expect(removeDevice(own, 'tv').profiles.map((p) => p.id)).toEqual(['tv-policy', 'tv-policy-x', 'family']);
  });

  test('a rebind is refused when another device holds the address or the device is gone', () => {
    expect(rebindBlocked(policy, 'tv', '192.168.50.11')).toBe(true);
    expect(rebindBlocked(policy, 'gone', '192.168.50.77')).toBe(true);
    expect(rebindBlocked(policy, 'tv', '192.168.50.77')).toBe(false);
  });
});

describe('exit candidates and names', () => {
  const sources = [
    { id: 'a', applied: true, valid: true, inventory: { proxies: ['HK-1', 'JP-1'], proxy_groups: ['Auto'] }, effective_inventory: { proxies: ['HK-1', 'JP-1', 'Overlay-X'], proxy_groups: ['Auto'] } },
    { id: 'b', applied: false, valid: true, inventory: { proxies: ['Unused'], proxy_groups: [] } },
    { id: 'c', applied: true, valid: false, inventory: { proxies: ['Broken'], proxy_groups: [] } },
  ];
  test.each([
    ['without the overlay', false, false, ['DIRECT', 'REJECT', 'Proxy', 'HK-1', 'JP-1', 'Auto']],
    ['with the overlay applied', true, false, ['DIRECT', 'REJECT', 'Proxy', 'HK-1', 'JP-1', 'Overlay-X', 'Auto']],
    ['with a selectable Tailscale exit', false, true, ['DIRECT', 'REJECT', 'Proxy', 'HK-1', 'JP-1', 'Auto', 'nimbrel/tailscale-exit']],
  ])('%s', (_name, overlayApplied, selectable, expected) => {
    expect(exitCandidates({
      overviewPolicies: [{ name: 'Proxy' }, { name: 'device/tv/default' }, { name: 'DIRECT' }],
      sources,
      overlayApplied,
      tailscale: { selectable_exit: selectable },
    })).toEqual(expected);
  });

  test.each([
    ['HK-1', { proxies: [{ name: 'HK-1', display_name: '香港 1' }] }, null, '香港 1'],
    ['nimbrel/tailscale-exit', null, { settings: { display_name: 'Home' } }, 'Home · Exit Node'],
    ['nimbrel/tailscale-exit', null, null, 'Tailscale Exit Node'],
    ['nimbrel/tailscale', null, { settings: { display_name: 'Home' } }, 'Home'],
    ['nimbrel/tailscale', null, { settings: { display_name: '' } }, 'Tailscale 出口节点'],
    ['JP-1', { proxies: [{ name: 'HK-1', display_name: '香港 1' }] }, null, 'JP-1'],
  ])('%s shows as %s', (name, health, tailscale, shown) => {
    expect(displayName(name, health, tailscale)).toBe(shown);
  });
});

describe('connection refresh', () => {
  // The service decides by the applied device: a draft that has left the upstream router does not
  // make an applied upstream device refreshable, and one heading there does not stop the refresh yet.
  test.each([
    ['applied through Nimbrel', 'nimbrel', 'ready', true, true],
    ['applied without a target', undefined, 'observed', true, true],
    ['applied through the upstream router', 'upstream_router', 'ready', true, false],
    ['gateway stopped', 'nimbrel', 'ready', false, false],
    ['identity unconfirmed', 'nimbrel', 'waiting', true, false],
  ] as Array<[string, string | undefined, 'ready' | 'observed' | 'waiting', boolean, boolean]>)('%s', (_, target, identity, running, offered) => {
    const applied = compiled({ id: 'tv', gateway_target: target });
    expect(connectionRefreshOffered({ applied, identity }, running)).toBe(offered);
  });

  test('follows the applied target, not the draft', () => {
    const draft = normalizePolicy({ ...policy, devices: policy.devices.map((d) => (d.id === 'tv' ? { ...d, gateway_target: 'nimbrel' } : d)) });
    const upstream = { ...reply, applied_devices: reply.applied_devices?.map((d) => (d.id === 'tv' ? { ...d, gateway_target: 'upstream_router' } : d)) };
    const tv = deviceEntries(draft, upstream, 'same_wifi_dhcp').find((e) => e.id === 'tv')!;
    expect(tv.identity).toBe('ready');
    expect(connectionRefreshOffered(tv, true)).toBe(false);
  });
});

describe('lease end', () => {
  const now = Date.parse('2026-12-19T08:00:00Z');
  test.each([
    [undefined, false],
    ['2026-12-19T07:59:59Z', true],
    ['2026-12-19T08:00:01Z', false],
    // A lease without end: the zero time, in any local offset the service writes it with.
    ['0001-01-01T00:00:00Z', false],
    ['0000-12-31T19:03:58-04:56', false],
    ['1970-01-01T00:00:00Z', false],
  ])('%s ended: %s', (at, ended) => {
    expect(leaseEnded(at, now)).toBe(ended);
  });
});
