import { beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage, resetLanguageStateForTest } from '../i18n';
import {
  chainText,
  connectionAge,
  connectionTarget,
  defaultConnectionView,
  filterConnections,
  metadataField,
  ownerKey,
  ownerName,
  routeClass,
  type Connection,
  type ConnectionOwner,
} from './connections';

beforeEach(() => {
  resetLanguageStateForTest();
  applyLanguage('zh-Hans');
});

describe('owners', () => {
  it.each<[ConnectionOwner, string, string]>([
    [{ key: 'custom', name: 'A' }, 'custom', 'A'],
    [{ identity_source: 'gateway_local', name: 'ignored' }, 'gateway-local', '本机 Mac'],
    [{ identity_source: 'unclassified', ip: '10.0.0.9' }, 'ip:10.0.0.9', '无法归属'],
    [{ device_id: 'phone', mac: 'AA:BB', hostname: 'iphone' }, 'device:phone', 'iphone'],
    [{ mac: 'AA:BB:CC:00:11:22', ip: '10.0.0.5' }, 'lease:aa:bb:cc:00:11:22', '设备 10.0.0.5'],
    [{ mac: 'AA:BB' }, 'lease:aa:bb', 'AA:BB'],
  ])('%j', (owner, key, name) => {
    expect(ownerKey(owner)).toBe(key);
    expect(ownerName(owner)).toBe(name);
  });
});

describe('connection fields', () => {
  const c = (chains: string[], metadata: Record<string, unknown> = {}): Connection => ({ id: 'x', chains, metadata });
  it.each([
    [c(['DIRECT']), 'direct'],
    [c(['reject-drop']), 'reject'],
    [c(['REJECT']), 'reject'],
    [c(['HK-01', 'Proxy']), 'proxy'],
    [c([]), 'unknown'],
  ])('routeClass %#', (connection, route) => {
    expect(routeClass(connection)).toBe(route);
  });

  it('reads the target in order of preference', () => {
    expect(connectionTarget(c([], { sniffHost: 'a.example', host: 'b.example', destinationIP: '1.1.1.1' }))).toBe('a.example');
    expect(connectionTarget(c([], { host: 'b.example', destinationIP: '1.1.1.1' }))).toBe('b.example');
    expect(connectionTarget(c([], { destinationIP: '1.1.1.1' }))).toBe('1.1.1.1');
    expect(connectionTarget(c([]))).toBe('—');
  });

  it('only takes texts and numbers from the metadata', () => {
    expect(metadataField(c([], { destinationPort: 443 }), 'destinationPort')).toBe('443');
    expect(metadataField(c([], { nested: { a: 1 } }), 'nested')).toBe('');
    expect(metadataField(c([], { flag: true }), 'flag')).toBe('');
  });

  it('writes the chain from the rule to the exit', () => {
    expect(chainText(c(['HK-01', 'Auto', 'Proxy']))).toBe('Proxy → Auto → HK-01');
    expect(chainText(c([]))).toBe('—');
  });
});

describe('filterConnections', () => {
  const owners: ConnectionOwner[] = [
    { device_id: 'phone', name: '客厅手机' },
    { identity_source: 'gateway_local' },
  ];
  const list: Connection[] = [
    { id: 'b', owner_key: 'device:phone', start: '2026-01-01T00:00:02Z', chains: ['DIRECT'], source_family: 'ipv4', download_rate: 5, upload_rate: 1, metadata: { network: 'TCP', host: 'video.example' } },
    { id: 'a', owner_key: 'device:phone', start: '2026-01-01T00:00:02Z', chains: ['HK-01', 'Proxy'], source_family: 'ipv6', download_rate: 9, upload_rate: 0, metadata: { network: 'udp', destinationIP: '8.8.8.8' } },
    { id: 'c', owner_key: 'gateway-local', start: '2026-01-01T00:00:05Z', chains: ['REJECT'], source_family: 'ipv4', download_rate: 0, upload_rate: 7, metadata: { network: 'tcp', process: 'Safari' } },
  ];
  const view = (changes: Partial<ReturnType<typeof defaultConnectionView>>) => ({ ...defaultConnectionView(''), ...changes });
  const ids = (v: ReturnType<typeof view>) => filterConnections(list, owners, v).map((x) => x.id);

  it.each([
    ['newest first, ties by id', {}, ['c', 'a', 'b']],
    ['by download', { sort: 'download' as const }, ['a', 'b', 'c']],
    ['by upload', { sort: 'upload' as const }, ['c', 'b', 'a']],
    ['owner by key', { owner: 'device:phone' }, ['a', 'b']],
    ['owner by device form', { owner: 'gateway-local' }, ['c']],
    ['unknown owner matches nothing', { owner: 'device:tv' }, []],
    ['protocol is compared lower-cased', { protocol: 'tcp' }, ['c', 'b']],
    ['family', { family: 'ipv6' }, ['a']],
    ['route', { route: 'reject' }, ['c']],
    ['search in owner names', { search: '  客厅 ' }, ['a', 'b']],
    ['search in chain text', { search: 'proxy → hk' }, ['a']],
    ['search in process', { search: 'safari' }, ['c']],
    ['search in owner name of the Mac', { search: '本机' }, ['c']],
  ])('%s', (_name, changes, expected) => {
    expect(ids(view(changes))).toEqual(expected);
  });
});

describe('connectionAge', () => {
  const start = '2026-01-01T00:00:00Z';
  const at = (seconds: number) => Date.parse(start) + seconds * 1000;
  it.each([
    [0, '0 秒'],
    [59, '59 秒'],
    [61, '1 分 1 秒'],
    [3599, '59 分 59 秒'],
    [3725, '1 时 2 分'],
    [-30, '0 秒'],
  ])('%s s', (seconds, text) => {
    expect(connectionAge({ id: 'x', start }, at(seconds))).toBe(text);
  });
  it('is a dash when a time is unreadable', () => {
    expect(connectionAge({ id: 'x', start: 'yesterday' }, at(1))).toBe('—');
    expect(connectionAge({ id: 'x' }, at(1))).toBe('—');
    expect(connectionAge({ id: 'x', start }, new Date('nope'))).toBe('—');
  });
});

it('takes the owner of the default view from the query', () => {
  expect(defaultConnectionView('?owner=device%3Aphone').owner).toBe('device:phone');
  expect(defaultConnectionView('').owner).toBe('all');
});
