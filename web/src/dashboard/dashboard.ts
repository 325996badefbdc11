// What the dashboard derives from the overview and the device traffic reply: the header's one
// button, the notices, the gateway card, the service strip, the activity counts and the device rows.
// Pure functions, so the page itself only lays them out.
import { ownerKey } from '../connections/connections';
import { canonicalMAC, isTransitional, ipv6StateLabel } from '../connections/status';
import { translate } from '../i18n';
import type { Overview } from '../frame/types';

export type Tone = 'ok' | 'off' | 'bad' | 'pending' | 'neutral';

export interface HeaderAction {
  label: string;
  disabled: boolean;
  danger: boolean;
  target: 'control' | 'bottom' | 'page';
}

const gatewayOf = (overview: Overview | null) => (typeof overview?.status?.gateway === 'string' ? overview.status.gateway : '');
const interrupted = (overview: Overview | null) => overview?.status?.runtime_state === 'interrupted';

// The dashboard does not start or stop anything itself: its button leads to the network page's
// control, and only while the gateway is in a state a click there can act on.
export function headerAction(overview: Overview | null): HeaderAction {
  const gateway = gatewayOf(overview);
  const disabled = !overview || !['running', 'degraded', 'stopped'].includes(gateway);
  if (interrupted(overview)) return { label: translate('安全清理旧状态'), disabled, danger: false, target: 'control' };
  if (gateway === 'running' || gateway === 'degraded') return { label: translate('停止网关'), disabled, danger: true, target: 'bottom' };
  return { label: translate('启动网关'), disabled, danger: false, target: 'page' };
}

// A reboot warning repeats what the interrupted notice already says, so it is hidden while that
// notice shows; every other warning stands on its own.
export function visibleWarnings(overview: Overview | null): string[] {
  const warnings = Array.isArray(overview?.warnings) ? overview.warnings.filter((w): w is string => typeof w === 'string' && w !== '') : [];
  if (!interrupted(overview)) return warnings;
  return warnings.filter((w) => !w.includes('interrupted by a system reboot'));
}

const topologyNames: Record<string, string> = {
  same_wifi_dhcp: '局域网 DHCP 接管',
  same_lan: '旁路由模式',
  isolated_lan: '独立下游 LAN',
};
export function topologyName(topology: unknown): string {
  return translate(typeof topology === 'string' && Object.hasOwn(topologyNames, topology) ? topologyNames[topology] : 'IPv4 网关');
}

export function configState(overview: Overview | null, display: string): { text: string; warning: boolean } {
  if (!overview?.drift) return { text: translate('已同步'), warning: false };
  if (display === 'starting' || display === 'reloading' || display === 'changing') return { text: translate('正在应用…'), warning: false };
  if (gatewayOf(overview) === 'stopped') return { text: translate('下次启动应用'), warning: false };
  return { text: translate('待应用'), warning: true };
}

const serviceWords: Record<string, [string, Tone]> = {
  running: ['运行中', 'ok'],
  ready: ['就绪', 'ok'],
  loaded: ['已加载', 'ok'],
  // The control service could not have the anchor checked: what the gateway recorded at its start.
  loaded_recorded: ['已加载（按记录，未能复核）', 'pending'],
  ready_recorded: ['就绪（按记录，未能复核）', 'pending'],
  enabled: ['已启用', 'ok'],
  stopped: ['已停止', 'off'],
  unloaded: ['未加载', 'off'],
  disabled: ['已关闭', 'off'],
  waiting: ['等待上游 IPv6', 'pending'],
  failed: ['运行异常', 'bad'],
  interrupted: ['重启后待清理', 'bad'],
  unknown: ['未知', 'neutral'],
};

export interface Service {
  name: string;
  word: string;
  tone: Tone;
}

function serviceWord(value: unknown): { word: string; tone: Tone } {
  const text = typeof value === 'string' ? value : '';
  const version = /^running \((.*)\)$/.exec(text);
  if (version) return { word: `${translate('运行中')} · ${version[1]}`, tone: 'ok' };
  if (Object.hasOwn(serviceWords, text)) return { word: translate(serviceWords[text][0]), tone: serviceWords[text][1] };
  return { word: text || translate('未知'), tone: 'neutral' };
}

// While the display state is in transition a take-over reads "failed" only because it is not up
// yet; it is shown as not ready instead of as a fault.
export function services(overview: Overview | null, display: string): Service[] {
  const status = (overview?.status ?? {}) as Record<string, unknown>;
  const transitional = isTransitional(display);
  // Both take-overs speak of what the Mac does ("正在接管"), as the menu-bar panel shows them, not
  // of a service's readiness.
  const takeover = (name: string, value: unknown): Service => {
    if (transitional && value === 'failed') return { name, word: translate('尚未就绪'), tone: 'pending' };
    return { name, word: ipv6StateLabel(value), tone: serviceWord(value).tone };
  };
  const tunInterface = typeof status.tun_interface === 'string' && status.tun_interface ? ` · ${status.tun_interface}` : '';
  return [
    { name: status.dhcp_enabled === false ? 'DNS' : 'DHCP / DNS', ...serviceWord(status.dhcp) },
    { name: 'mihomo', ...serviceWord(status.mihomo) },
    { name: `TUN${tunInterface}`, ...serviceWord(status.tun) },
    { name: 'PF Anchor', ...serviceWord(status.pf_anchor) },
    takeover(translate('IPv4 接管'), status.ipv4_takeover),
    takeover(translate('IPv6 接管'), status.ipv6_takeover),
  ];
}

// The line under the gateway state: its detail, else where the gateway serves.
export function gatewayLine(overview: Overview | null, detail: string): string {
  if (detail) return detail;
  const status = overview?.status ?? {};
  const iface = typeof status.interface === 'string' ? status.interface : '';
  const ip = typeof status.lan_ip === 'string' ? status.lan_ip : '';
  if (!iface && !ip) return translate('等待状态');
  return `${iface || '—'} · ${ip || '—'}`;
}

export function splitRate(text: string): { number: string; unit: string } {
  const at = text.indexOf(' ');
  if (at < 0) return { number: text, unit: 'B/s' };
  return { number: text.slice(0, at), unit: text.slice(at + 1) || 'B/s' };
}

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

export interface TrafficReply {
  gateway_rates?: { upload?: number; download?: number };
  totals?: { devices?: number; active_connections?: number; upload_rate?: number; download_rate?: number };
  gateway_local?: DeviceRecord;
  devices?: DeviceRecord[];
  unidentified_device_connections?: number;
  unclassified_connections?: number;
  connection_error?: string;
  sampled_at?: string;
}

export interface DeviceRecord {
  key?: string;
  device_id?: string;
  mac?: string;
  ip?: string;
  name?: string;
  hostname?: string;
  identity_source?: string;
  gateway_target?: string;
  ipv6_blocked?: boolean;
  online?: boolean;
  active_connections?: number;
  upload_rate?: number;
  download_rate?: number;
  upload?: number;
  download?: number;
  primary_egress?: string;
  transport?: string;
}

// Attributed device connections are the totals less the ones only known by a LAN source address.
export function activity(reply: TrafficReply | null) {
  const mac = count(reply?.gateway_local?.active_connections);
  const unidentified = count(reply?.unidentified_device_connections);
  const attributed = Math.max(0, count(reply?.totals?.active_connections) - unidentified);
  const unclassified = count(reply?.unclassified_connections);
  return { total: mac + attributed + unidentified + unclassified, mac, attributed, unidentified, unclassified };
}

export function deviceKey(device: DeviceRecord): string {
  return `${(device.mac ?? '').trim().toLowerCase()}-${(device.ip ?? '').trim()}`;
}

export function deviceName(device: DeviceRecord): string {
  if (device.name) return device.name;
  if (device.hostname) return device.hostname;
  const mac = canonicalMAC(device.mac);
  if (!mac) return translate('当前设备 {{ip}}', { ip: device.ip ?? '' });
  const parts = mac.split(':');
  const identifier = parts.length <= 3 ? mac : `${parts.slice(0, 3).join(':')}:…`;
  return translate('未知设备 {{identifier}}', { identifier });
}

const identitySources: Record<string, string> = {
  dhcp_lease: 'DHCP 已验证',
  registered_static: '静态登记',
  observed_traffic: '流量已观察',
};

export function deviceIdentity(device: DeviceRecord): string {
  const source = device.identity_source;
  const parts = [translate(typeof source === 'string' && Object.hasOwn(identitySources, source) ? identitySources[source] : '身份来源未标记')];
  if (device.gateway_target === 'upstream_router') parts.push(translate('IPv4 主路由直连'));
  if (device.ipv6_blocked) parts.push(translate('IPv6 出站已阻止'));
  parts.push(device.mac ? canonicalMAC(device.mac) : translate('MAC 待识别'));
  return parts.join(' · ');
}

export function gatewayRunning(gateway: unknown): boolean {
  return (typeof gateway === 'string' && gateway.startsWith('running')) || gateway === 'degraded';
}

const transports: Record<string, string> = {
  tun: '网关本机 · TUN',
  explicit_proxy: '网关本机 · 显式代理',
  tun_and_explicit_proxy: '网关本机 · TUN / 显式代理',
  other: '网关本机 · 本机流量',
};

export function macIdentity(gateway: unknown, transport: unknown): string {
  if (!gatewayRunning(gateway)) return translate('网关本机 · 网关未运行');
  return translate(typeof transport === 'string' && Object.hasOwn(transports, transport) ? transports[transport] : '网关本机 · 暂无活跃连接');
}

// The last hop of an egress chain "A → B → C" is what the user cares about first.
export function lastHop(chain: unknown): string {
  if (typeof chain !== 'string') return '—';
  const parts = chain.split(' → ').map((p) => p.trim()).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '—';
}

export interface DeviceRow {
  key: string;
  owner: string;
  name: string;
  identity: string;
  ip: string;
  online: boolean;
  record: DeviceRecord;
}

// The Mac first, then every device of the reply. The owner key opens the connections page on it.
export function deviceRows(reply: TrafficReply | null, gateway: unknown): DeviceRow[] {
  if (!reply) return [];
  const mac = reply.gateway_local ?? {};
  const rows: DeviceRow[] = [{
    key: 'gateway-local',
    owner: 'gateway-local',
    name: translate('本机 Mac'),
    identity: macIdentity(gateway, mac.transport),
    ip: '—',
    online: gatewayRunning(gateway),
    record: mac,
  }];
  for (const device of reply.devices ?? []) {
    rows.push({
      key: deviceKey(device),
      owner: ownerKey(device),
      name: deviceName(device),
      identity: deviceIdentity(device),
      ip: device.ip || '—',
      online: Boolean(device.online),
      record: device,
    });
  }
  return rows;
}

export function deviceListState(reply: TrafficReply | null, error: string, gateway: unknown): { empty?: string; failure?: string; warning?: string } {
  if (!reply) return { empty: error ? translate('暂时无法读取设备流量：{{error}}', { error }) : translate('正在读取设备流量…') };
  const out: { empty?: string; failure?: string; warning?: string } = {};
  if (error) out.failure = translate('刷新失败：{{error}}', { error });
  if (reply.connection_error) {
    out.warning = gatewayRunning(gateway)
      ? translate('mihomo 连接数据暂时不可用；已有设备清单仍会显示。')
      : translate('网关未运行；DHCP 租约或已应用静态登记仍会显示，启动后才有活跃连接流量。');
  }
  return out;
}
