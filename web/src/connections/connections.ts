// Owner keys, filters and order of the connection list, shared by the connections page and the
// device views.
import { translate } from '../i18n';

export interface ConnectionOwner {
  key?: string;
  identity_source?: string;
  device_id?: string;
  mac?: string;
  ip?: string;
  name?: string;
  hostname?: string;
}

export interface Connection {
  id: string;
  owner_key?: string;
  source_family?: string;
  start?: string;
  chains?: string[];
  rule?: string;
  rulePayload?: string;
  download_rate?: number;
  upload_rate?: number;
  metadata?: Record<string, unknown>;
  owner_name?: string;
}

export interface ConnectionView {
  owner: string;
  search: string;
  protocol: string;
  family: string;
  route: string;
  sort: 'newest' | 'download' | 'upload';
  page: number;
  selected: string | null;
}

export function ownerKey(owner: ConnectionOwner): string {
  if (owner.key) return owner.key;
  if (owner.identity_source === 'gateway_local') return 'gateway-local';
  if (owner.device_id) return `device:${owner.device_id}`;
  if (owner.mac) return `lease:${owner.mac.toLowerCase()}`;
  return `ip:${owner.ip ?? ''}`;
}

export function ownerName(owner: ConnectionOwner): string {
  if (owner.identity_source === 'gateway_local') return translate('本机 Mac');
  if (owner.identity_source === 'unclassified') return translate('无法归属');
  if (owner.name) return owner.name;
  if (owner.hostname) return owner.hostname;
  if (owner.ip) return translate('设备 {{address}}', { address: owner.ip });
  return owner.mac ?? '';
}

export function metadataField(connection: Connection, key: string): string {
  const value = connection.metadata?.[key];
  return typeof value === 'string' || typeof value === 'number' ? String(value) : '';
}

export type RouteClass = 'direct' | 'reject' | 'proxy' | 'unknown';
export function routeClass(connection: Connection): RouteClass {
  const first = connection.chains?.[0];
  if (!first) return 'unknown';
  const upper = first.toUpperCase();
  if (upper === 'DIRECT') return 'direct';
  if (upper === 'REJECT' || upper === 'REJECT-DROP') return 'reject';
  return 'proxy';
}

export function connectionTarget(connection: Connection): string {
  return metadataField(connection, 'sniffHost') || metadataField(connection, 'host') || metadataField(connection, 'destinationIP') || '—';
}

export function chainText(connection: Connection): string {
  const chain = connection.chains ?? [];
  return chain.length ? [...chain].reverse().join(' → ') : '—';
}

export function filterConnections(connections: readonly Connection[], owners: readonly ConnectionOwner[], view: ConnectionView): Connection[] {
  const match = owners.find((o) => ownerKey(o) === view.owner || (o.device_id && `device:${o.device_id}` === view.owner));
  const owner = match ? ownerKey(match) : view.owner;
  const names = new Map(owners.map((o) => [ownerKey(o), ownerName(o)]));
  const search = view.search.trim().toLowerCase();
  const passed = connections.filter((c) => {
    if (owner !== 'all' && c.owner_key !== owner) return false;
    if (view.protocol !== 'all' && metadataField(c, 'network').toLowerCase() !== view.protocol) return false;
    if (view.family !== 'all' && c.source_family !== view.family) return false;
    if (view.route !== 'all' && routeClass(c) !== view.route) return false;
    if (!search) return true;
    const haystack = [
      names.get(c.owner_key ?? '') ?? c.owner_name ?? '',
      connectionTarget(c),
      metadataField(c, 'host'),
      metadataField(c, 'sourceIP'),
      metadataField(c, 'destinationIP'),
      metadataField(c, 'process'),
      metadataField(c, 'processPath'),
      chainText(c),
      c.rule ?? '',
      c.rulePayload ?? '',
    ].join(' ').toLowerCase();
    return haystack.includes(search);
  });
  const started = (c: Connection) => (c.start ? Date.parse(c.start) : Number.NEGATIVE_INFINITY) || 0;
  const key = view.sort === 'download' ? (c: Connection) => c.download_rate ?? 0
    : view.sort === 'upload' ? (c: Connection) => c.upload_rate ?? 0 : started;
  return passed.sort((a, b) => key(b) - key(a) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function connectionAge(connection: Connection, now: Date | number): string {
  const start = connection.start ? Date.parse(connection.start) : Number.NaN;
  const current = typeof now === 'number' ? now : now.getTime();
  if (!Number.isFinite(start) || !Number.isFinite(current)) return '—';
  const seconds = Math.max(0, Math.floor((current - start) / 1000));
  if (seconds < 60) return translate('{{count}} 秒', { count: seconds });
  if (seconds < 3600) return translate('{{minutes}} 分 {{seconds}} 秒', { minutes: Math.floor(seconds / 60), seconds: seconds % 60 });
  return translate('{{hours}} 时 {{minutes}} 分', { hours: Math.floor(seconds / 3600), minutes: Math.floor((seconds % 3600) / 60) });
}

export function defaultConnectionView(search: string = typeof window === 'undefined' ? '' : window.location.search): ConnectionView {
  const owner = new URLSearchParams(search).get('owner') || 'all';
  return { owner, search: '', protocol: 'all', family: 'all', route: 'all', sort: 'newest', page: 0, selected: null };
}
