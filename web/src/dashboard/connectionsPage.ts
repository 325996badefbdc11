// What the connections page derives from the connections reply and the overview: whether to show
// the idle view, the owner list with its identity texts, the selected owner and the page of rows.
import { filterConnections, ownerKey, type Connection, type ConnectionOwner, type ConnectionView } from '../connections/connections';
import { displayState, recoveryNeedsAttention } from '../connections/status';
import type { Overview } from '../frame/types';
import { translate } from '../i18n';

export const pageSize = 50;

export interface Owner extends ConnectionOwner {
  addresses?: string[];
  configuration_state?: string;
  gateway_target?: string;
  active_connections?: number;
  upload_rate?: number;
  download_rate?: number;
}

export interface ConnectionsReply {
  gateway_local?: Owner;
  devices?: Owner[];
  unclassified?: Owner;
  connections?: Connection[];
  gateway_totals?: { active_connections?: number; upload_rate?: number; download_rate?: number };
  connection_error?: string;
  inventory_error?: string;
  sampled_at?: string;
}

// "degraded" still has live connections to show; only a change between running and stopped (or
// unknown) invalidates what the page holds.
export function lifecycleKey(overview: Overview | null): string {
  const gateway = overview?.status?.gateway;
  if (gateway === 'degraded') return 'running';
  return typeof gateway === 'string' ? gateway : '';
}

export function showIdle(overview: Overview | null): boolean {
  if (!overview) return false;
  const gateway = overview.status?.gateway;
  const display = displayState(overview.presentation, gateway, overview.status?.runtime_state);
  const recovery = overview.recovery;
  return gateway === 'stopped'
    && display === 'stopped'
    && !overview.status_error
    && overview.status?.runtime_state !== 'interrupted'
    && !overview.presentation?.busy
    && !(recovery?.required && recoveryNeedsAttention(recovery.stage));
}

const identitySources: Record<string, string> = {
  dhcp_lease: 'DHCP 租约',
  registered_static: '已应用登记',
  gateway_local: '网关本机',
  observed_traffic: '未登记 LAN 来源',
};

export function ownerIdentity(owner: Owner): string {
  if (owner.configuration_state === 'out_of_lan') return translate('登记地址不在当前 LAN');
  if (owner.configuration_state === 'pending') return translate('登记尚未应用');
  if (owner.gateway_target === 'upstream_router') return translate('IPv4 主路由直连');
  if (owner.identity_source === 'unclassified') return translate('来源证据不足');
  const source = owner.identity_source;
  const base = translate(typeof source === 'string' && Object.hasOwn(identitySources, source) ? identitySources[source] : '未登记 LAN 来源');
  return `${base} · ${translate((owner.active_connections ?? 0) > 0 ? '流量已观察' : '暂无活跃连接')}`;
}

export function allOwners(reply: ConnectionsReply | null): Owner[] {
  if (!reply) return [];
  return [reply.gateway_local, ...(reply.devices ?? []), reply.unclassified].filter((o): o is Owner => Boolean(o));
}

// The view's owner names a listed owner by its key or by its "device:" form.
export function findOwner(reply: ConnectionsReply | null, key: string): Owner | undefined {
  if (key === 'all') return undefined;
  return allOwners(reply).find((o) => ownerKey(o) === key || (o.device_id && `device:${o.device_id}` === key));
}

export function pageOf(reply: ConnectionsReply | null, view: ConnectionView) {
  const rows = filterConnections(reply?.connections ?? [], allOwners(reply), view);
  const pages = Math.max(1, Math.ceil(rows.length / pageSize));
  const page = Math.min(Math.max(0, view.page), pages - 1);
  return { total: rows.length, pages, page, rows: rows.slice(page * pageSize, (page + 1) * pageSize) };
}

// Any filter change starts again from the first page.
export function withFilter(view: ConnectionView, change: Partial<ConnectionView>): ConnectionView {
  return { ...view, ...change, page: 0 };
}

export function emptyText(reply: ConnectionsReply | null, view: ConnectionView): string {
  if (!reply || reply.connection_error) return translate('连接数据暂不可用，请等待恢复。');
  if (view.owner !== 'all' && !findOwner(reply, view.owner)) return translate('该设备可能已离开当前观察范围，可选择全部连接。');
  return translate('当前筛选下没有活跃连接；没有连接不代表设备离线。');
}
