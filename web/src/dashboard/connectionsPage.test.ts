import { beforeEach, describe, expect, it } from 'vitest';
import { defaultConnectionView, type Connection } from '../connections/connections';
import type { Overview } from '../frame/types';
import { applyLanguage, resetLanguageStateForTest } from '../i18n';
import { emptyText, findOwner, lifecycleKey, ownerIdentity, pageOf, showIdle, withFilter, type ConnectionsReply } from './connectionsPage';

beforeEach(() => {
  resetLanguageStateForTest();
  applyLanguage('zh-Hans');
});

const connection = (id: string, owner: string, start: string): Connection => ({ id, owner_key: owner, start, metadata: { network: 'tcp' } });

// A recorded reply: the Mac, one registered device, the unclassified owner and 120 connections.
const reply: ConnectionsReply = {
  gateway_local: { key: 'gateway-local', identity_source: 'gateway_local', active_connections: 20 },
  devices: [{ key: 'device:tv', device_id: 'tv', name: 'TV', ip: '192.168.50.10', identity_source: 'registered_static', active_connections: 100 }],
  unclassified: { key: 'unclassified', identity_source: 'unclassified', active_connections: 0 },
  connections: [
    ...Array.from({ length: 100 }, (_, i) => connection(`tv-${String(i).padStart(3, '0')}`, 'device:tv', new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString())),
    ...Array.from({ length: 20 }, (_, i) => connection(`mac-${i}`, 'gateway-local', '2026-01-01T00:00:00Z')),
  ],
  sampled_at: '2026-01-01T00:10:00Z',
};

const overview = (gateway: string, extra: Partial<Overview> = {}): Overview => ({
  status: { gateway, runtime_state: '' },
  presentation: { state: gateway },
  recovery: { stage: 'idle', required: false },
  ...extra,
});

describe('idle view', () => {
  it.each([
    ['stopped and settled', overview('stopped'), true],
    ['running', overview('running'), false],
    ['stopped but starting', overview('stopped', { presentation: { state: 'starting', busy: true } }), false],
    ['stopped with a busy presentation', overview('stopped', { presentation: { state: 'stopped', busy: true } }), false],
    ['status unreadable', overview('stopped', { status_error: 'boom' }), false],
    ['recovery needs attention', overview('stopped', { recovery: { stage: 'mac_static', required: true } }), false],
    ['recovery prepared only', overview('stopped', { recovery: { stage: 'prepared', required: true } }), true],
    ['no overview yet', null, false],
  ])('%s', (_, record, idle) => {
    expect(showIdle(record)).toBe(idle);
  });

  it('counts degraded as running so a hiccup keeps the table', () => {
    expect(lifecycleKey(overview('degraded'))).toBe(lifecycleKey(overview('running')));
    expect(lifecycleKey(overview('stopped'))).not.toBe(lifecycleKey(overview('running')));
  });
});

describe('owners', () => {
  it.each([
    [{ configuration_state: 'out_of_lan', identity_source: 'registered_static' }, '登记地址不在当前 LAN'],
    [{ configuration_state: 'pending' }, '登记尚未应用'],
    [{ gateway_target: 'upstream_router', identity_source: 'dhcp_lease' }, 'IPv4 主路由直连'],
    [{ identity_source: 'unclassified' }, '来源证据不足'],
    [{ identity_source: 'dhcp_lease', active_connections: 3 }, 'DHCP 租约 · 流量已观察'],
    [{ identity_source: 'registered_static' }, '已应用登记 · 暂无活跃连接'],
    [{ identity_source: 'gateway_local', active_connections: 1 }, '网关本机 · 流量已观察'],
    [{ identity_source: 'observed_traffic', active_connections: 1 }, '未登记 LAN 来源 · 流量已观察'],
  ])('identity %#', (owner, text) => {
    expect(ownerIdentity(owner)).toBe(text);
  });

  it('finds a device named by its device id as well as by its key', () => {
    expect(findOwner(reply, 'device:tv')?.name).toBe('TV');
    expect(findOwner({ devices: [{ key: 'lease:aa:bb:cc:dd:ee:ff', device_id: 'tv', name: 'TV' }] }, 'device:tv')?.name).toBe('TV');
    expect(findOwner(reply, 'device:gone')).toBeUndefined();
  });
});

describe('pages and filters', () => {
  it('shows 50 rows a page, newest first, and clamps a page past the end', () => {
    const view = { ...defaultConnectionView(''), owner: 'device:tv' };
    const first = pageOf(reply, view);
    expect([first.total, first.pages, first.page, first.rows.length, first.rows[0].id]).toEqual([100, 2, 0, 50, 'tv-099']);
    const past = pageOf(reply, { ...view, page: 7 });
    expect([past.page, past.rows[0].id]).toEqual([1, 'tv-049']);
    expect(pageOf(null, view)).toMatchObject({ total: 0, pages: 1, page: 0 });
  });

  it('returns to the first page on any filter change', () => {
    const onThird = { ...defaultConnectionView(''), page: 2 };
    expect(withFilter(onThird, { search: 'tv' }).page).toBe(0);
    expect(withFilter(onThird, { owner: 'gateway-local' })).toMatchObject({ page: 0, owner: 'gateway-local' });
  });

  it.each([
    ['no reply', null, 'all', '连接数据暂不可用，请等待恢复。'],
    ['core unreadable', { ...reply, connection_error: 'dial' }, 'all', '连接数据暂不可用，请等待恢复。'],
    ['owner gone', reply, 'device:gone', '该设备可能已离开当前观察范围，可选择全部连接。'],
    ['filters match nothing', reply, 'all', '当前筛选下没有活跃连接；没有连接不代表设备离线。'],
  ])('empty text: %s', (_, record, owner, text) => {
    expect(emptyText(record as ConnectionsReply | null, { ...defaultConnectionView(''), owner })).toBe(text);
  });
});
