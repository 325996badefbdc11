import { describe, expect, it } from 'vitest';
import { acceptSnapshot, canQuitFully, diagnosticSummary, failedSnapshot, initialSnapshot, rankTrayDevices, type MenuStatus, type Ranking } from './menuStatus';
import { mergeUtilities } from './useDesktopUtilities';
import { formFromRecord, passwordProblem, type LanRecord } from './LanSection';

describe('menu status snapshots', () => {
  it('drops a reply older than the held one, also after a failed read', () => {
    const held = acceptSnapshot(initialSnapshot(), { status: { gateway: 'running' }, indicator: 'running', sequence: 7, can_quit: false })!;
    expect(acceptSnapshot(held, { status: { gateway: 'stopped' }, indicator: 'stopped', sequence: 6, can_quit: true })).toBeNull();
    const failed = failedSnapshot(held);
    expect(failed).toMatchObject({ status: null, indicator: 'unreachable', sequence: 7, can_quit: false, can_uninstall: false });
    expect(acceptSnapshot(failed, { status: { gateway: 'stopped' }, indicator: 'stopped', sequence: 6 })).toBeNull();
    expect(acceptSnapshot(failed, { status: { gateway: 'stopped' }, indicator: 'stopped', sequence: 8 })?.indicator).toBe('stopped');
  });

  it('keeps the sleep record of a running change over the reply', () => {
    const reply = { status: { sleep_prevention: { enabled: false, active: false } }, indicator: 'running', sequence: 1 };
    const next = acceptSnapshot(initialSnapshot(), reply, { enabled: true, active: true });
    expect(next?.status?.sleep_prevention).toEqual({ enabled: true, active: true });
  });

  it.each([
    [true, true, true],
    [true, false, false],
    [false, true, false],
  ])('can_quit %s with service actions %s allows the full quit: %s', (canQuit, actions, allowed) => {
    expect(canQuitFully({ ...initialSnapshot(), can_quit: canQuit, service_actions: actions })).toBe(allowed);
  });
});

describe('diagnostic summary', () => {
  const status: MenuStatus = {
    gateway: 'running', topology: 'isolated_lan', lan_ip: '192.168.50.1', dhcp: 'running', mihomo: 'running (v1.19.0)',
    tun: 'ready', tun_interface: 'utun9', pf_anchor: 'loaded', forwarding: 'enabled', ipv4_takeover: 'ready',
    ipv6_takeover: 'disabled', client_count: 3, devices_error: 'lease file unreadable', drift: false,
    recovery_required: true, recovery_stage: '', sleep_prevention: { active: true },
  };

  it('writes one line per fact, the incomplete client count included', () => {
    expect(diagnosticSummary({ ...initialSnapshot(), status }).split('\n')).toEqual([
      'Nimbrel for Mac',
      'Gateway: running',
      'Topology: isolated_lan',
      'LAN IP: 192.168.50.1',
      'DHCP/DNS: running',
      'mihomo: running (v1.19.0)',
      'TUN: ready [utun9]',
      'PF: loaded',
      'Forwarding: enabled',
      'IPv4 takeover: ready',
      'IPv6 takeover: disabled',
      'Clients: 3 (incomplete: lease file unreadable)',
      'Drift: false',
      'Recovery: required',
      'Error code: none',
      'Lid-closed sleep prevention: active',
    ]);
  });

  it('is one line without a status', () => {
    expect(diagnosticSummary(initialSnapshot())).toBe('Nimbrel Control API: unreachable');
  });
});

describe('tray device ranking', () => {
  const device = (key: string, rate: number, connections = 1) => ({ key, upload_rate: rate, download_rate: 0, active_connections: connections });

  it('shows the two busiest and reshuffles them only every 10 s', () => {
    let ranking: Ranking = rankTrayDevices([device('a', 10), device('b', 30), device('c', 20), device('idle', 99, 0)], null, 0);
    expect(ranking.keys).toEqual(['b', 'c']);
    // a overtakes both, but the pair stays until 10 s have passed
    ranking = rankTrayDevices([device('a', 90), device('b', 30), device('c', 20)], ranking, 9000);
    expect(ranking.keys).toEqual(['b', 'c']);
    // a shown device that went quiet leaves; the busiest other fills its place at once
    ranking = rankTrayDevices([device('a', 90), device('b', 0, 0), device('c', 20)], ranking, 9500);
    expect(ranking.keys).toEqual(['c', 'a']);
    ranking = rankTrayDevices([device('a', 90), device('b', 30), device('c', 20)], ranking, 10000);
    expect(ranking.keys).toEqual(['a', 'b']);
  });

  it('breaks ties by key', () => {
    expect(rankTrayDevices([device('z', 5), device('m', 5), device('a', 5)], null, 0).keys).toEqual(['a', 'm']);
  });
});

describe('desktop utilities', () => {
  it('needs login and update for a first state, then never goes back to an older part', () => {
    expect(mergeUtilities(null, { login: { state: 'enabled', sequence: 1 } })).toBeNull();
    const first = mergeUtilities(null, { login: { state: 'enabled', sequence: 2 }, update: { current: 'v1', sequence: 5 }, uninstall: 'available' })!;
    const next = mergeUtilities(first, { login: { state: 'disabled', sequence: 1 }, update: { current: 'v1', checked: true, sequence: 5 } })!;
    expect(next.login.state).toBe('enabled');
    expect(next.update.checked).toBe(true);
    expect(next.uninstall).toBe('available');
  });
});

describe('LAN management form', () => {
  const base: LanRecord = {
    enabled: false, interface: '', ipv4: '', prefix_len: 0, port: 0, revision: 'r', password_set: false, state: 'disabled',
    url: '', error: '', recommended_interface: 'en1',
    addresses: [{ interface: 'en0', ipv4: '10.0.0.5', prefix_len: 16 }, { interface: 'en1', ipv4: '192.168.1.9', prefix_len: 24 }],
  };

  it.each([
    ['the recommended interface when nothing is set', base, { interface: 'en1', ipv4: '192.168.1.9', prefix_len: 24, port: 61768 }],
    ['the first address without a recommendation', { ...base, recommended_interface: '' }, { interface: 'en0', ipv4: '10.0.0.5', prefix_len: 16 }],
    ['its own address, gone or not', { ...base, interface: 'en5', ipv4: '172.16.0.2', prefix_len: 0, port: 8443 }, { interface: 'en5', ipv4: '172.16.0.2', prefix_len: 24, port: 8443 }],
  ])('fills %s', (_name, record, want) => {
    expect(formFromRecord(record)).toMatchObject(want);
  });

  it.each([
    ['eleven chars', 'a'.repeat(11), 'a'.repeat(11), 'password'],
    ['128 with spaces', 'pass word '.repeat(12) + 'pass wor', 'pass word '.repeat(12) + 'pass wor', ''],
    ['129', 'x'.repeat(129), 'x'.repeat(129), 'password'],
    ['twelve emoji count as twelve', '🔑'.repeat(12), '🔑'.repeat(12), ''],
    ['different confirmation', 'correct horse battery', 'correct horse batter', 'match'],
  ])('password rule: %s', (_name, password, confirm, problem) => {
    const text = passwordProblem(password, confirm);
    if (problem === '') expect(text).toBe('');
    else if (problem === 'match') expect(text).toBe('两次输入的密码不一致。');
    else expect(text).toBe('密码需要 12–128 个字符，支持空格和长密码。');
  });
});
