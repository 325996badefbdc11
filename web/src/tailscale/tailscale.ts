// The Tailscale outbound card's draft: defaults, what counts as a change, and how the local client's
// discovery turns into settings (peer addresses, the tailnet suffix, subnet routes, the exit node).
import { translate } from '../i18n';

export interface TailscaleSettings {
  enabled: boolean;
  display_name: string;
  hostname: string;
  control_url: string;
  accept_routes: boolean;
  magic_dns_suffixes: string[];
  peer_cidrs: string[];
  subnet_routes: string[];
  allow_mac: boolean;
  allow_all_devices: boolean;
  allowed_devices: string[];
  exit_node: string;
  exit_node_allow_lan_access: boolean;
}

export interface TailscaleRecord {
  settings?: Partial<TailscaleSettings>;
  revision?: string;
  auth_key_present?: boolean;
  identity_present?: boolean;
  gateway_active?: boolean;
  runtime_state?: string;
  selectable_exit?: boolean;
}

export interface TailscalePeer {
  id?: string;
  name?: string;
  dns_name?: string;
  tailscale_ips?: string[] | null;
  online?: boolean;
  exit_node_option?: boolean;
  subnet_routes?: string[] | null;
}

export interface TailscaleDiscovery {
  available?: boolean;
  cached?: boolean;
  cached_at?: string;
  backend_state?: string;
  magic_dns?: boolean;
  magic_dns_suffix?: string;
  peers?: TailscalePeer[] | null;
  subnet_route_conflicts?: Array<{ route: string; interface: string }> | null;
  error?: string;
}

// Settings of the deployment: the public coordination server, its key page, and the example URL
// that a self-hosted control server starts from.
export const publicControlURL = 'https://controlplane.tailscale.com';
export const adminKeysURL = 'https://login.tailscale.com/admin/settings/keys';
export const exampleHeadscaleURL = 'https://headscale.example.com';

export const defaultSettings = (): TailscaleSettings => ({
  enabled: false,
  display_name: 'Tailnet',
  hostname: 'nimbrel-mac',
  control_url: publicControlURL,
  accept_routes: false,
  magic_dns_suffixes: [],
  peer_cidrs: [],
  subnet_routes: [],
  allow_mac: true,
  allow_all_devices: false,
  allowed_devices: [],
  exit_node: '',
  exit_node_allow_lan_access: false,
});

export function settingsOf(record: TailscaleRecord | null): TailscaleSettings {
  const base = defaultSettings();
  const s = record?.settings ?? {};
  const out = { ...base };
  for (const key of Object.keys(base) as Array<keyof TailscaleSettings>) {
    const value = s[key];
    if (value === undefined || value === null) continue;
    (out as Record<string, unknown>)[key] = Array.isArray(value) ? [...value] : value;
  }
  return out;
}

const settingKeys = Object.keys(defaultSettings()) as Array<keyof TailscaleSettings>;

export function draftDirty(draft: TailscaleSettings, saved: TailscaleSettings, typedKey: string): boolean {
  if (typedKey.trim() !== '') return true;
  return settingKeys.some((k) => JSON.stringify(draft[k]) !== JSON.stringify(saved[k]));
}

const peers = (d: TailscaleDiscovery | null) => d?.peers ?? [];
const ipv4 = (ips: readonly string[]) => ips.find((ip) => /^\d+\.\d+\.\d+\.\d+$/.test(ip));
const bareDNS = (name: string) => name.replace(/\.$/, '').toLowerCase();

// A peer named by its name, DNS name or one of its addresses becomes its IPv4 tailnet address.
export function normalizeExitNode(value: string, discovery: TailscaleDiscovery | null): string {
  const v = value.trim();
  if (!v) return '';
  const peer = peers(discovery).find((p) =>
    p.name === v || (p.dns_name && bareDNS(p.dns_name) === bareDNS(v)) || (p.tailscale_ips ?? []).includes(v));
  if (!peer) return v;
  const ips = peer.tailscale_ips ?? [];
  return ipv4(ips) ?? ips[0] ?? (peer.dns_name ? bareDNS(peer.dns_name) : '') ?? peer.name ?? v;
}

export const peerCIDRs = (peer: TailscalePeer) =>
  (peer.tailscale_ips ?? []).map((ip) => (ip.includes(':') ? `${ip}/128` : `${ip}/32`));

export function peerChosen(settings: TailscaleSettings, peer: TailscalePeer): boolean {
  const cidrs = peerCIDRs(peer);
  return cidrs.length > 0 && cidrs.every((c) => settings.peer_cidrs.includes(c));
}

export function togglePeer(settings: TailscaleSettings, peer: TailscalePeer, on: boolean): TailscaleSettings {
  const cidrs = peerCIDRs(peer);
  const rest = settings.peer_cidrs.filter((c) => !cidrs.includes(c));
  return { ...settings, peer_cidrs: on ? [...rest, ...cidrs] : rest };
}

export const tailnetSuffix = (suffix: string | undefined) => (suffix ?? '').trim().replace(/^\*?\./, '').replace(/\.$/, '').toLowerCase();

export function toggleSuffix(settings: TailscaleSettings, suffix: string, on: boolean): TailscaleSettings {
  const rest = settings.magic_dns_suffixes.filter((s) => s !== suffix);
  return { ...settings, magic_dns_suffixes: on && suffix ? [...rest, suffix] : rest };
}

// Accepting the tailnet's routes follows whether any subnet route is chosen.
export function toggleSubnet(settings: TailscaleSettings, route: string, on: boolean): TailscaleSettings {
  const rest = settings.subnet_routes.filter((r) => r !== route);
  const subnet_routes = on ? [...rest, route] : rest;
  return { ...settings, subnet_routes, accept_routes: subnet_routes.length > 0 };
}

export function setExitNode(settings: TailscaleSettings, exit: string): TailscaleSettings {
  return { ...settings, exit_node: exit, exit_node_allow_lan_access: exit ? settings.exit_node_allow_lan_access : false };
}

export const splitList = (text: string) => [...new Set(text.split(/[\s,]+/).map((s) => s.trim()).filter(Boolean))];

// A selected subnet that the local client already routes blocks applying while the gateway runs.
export function blockingConflicts(settings: TailscaleSettings, discovery: TailscaleDiscovery | null, gatewayRunning: boolean) {
  if (!gatewayRunning) return [];
  return (discovery?.subnet_route_conflicts ?? []).filter((c) => settings.subnet_routes.includes(c.route));
}

export function statusPill(record: TailscaleRecord | null): string {
  if (!record) return translate('正在读取');
  const enabled = Boolean(record.settings?.enabled);
  if (!enabled) return record.identity_present ? translate('已停用 · 身份保留') : translate('未启用');
  return record.runtime_state === 'pending_gateway_start' ? translate('等待网关启动') : translate('已载入 · 按需连接');
}

export const needsKey = (record: TailscaleRecord | null) => !record?.auth_key_present && !record?.identity_present;

export const canForgetIdentity = (record: TailscaleRecord | null, gatewayRunning: boolean) =>
  Boolean(record?.identity_present) && !record?.settings?.enabled && !gatewayRunning;

export function saveLabel(draft: TailscaleSettings, gatewayRunning: boolean): string {
  if (gatewayRunning && draft.enabled) return translate('应用并重载');
  if (draft.enabled) return translate('保存，随网关启动');
  return translate('仅保存配置');
}

// Refusal text of a save, or '' when it may go.
export function saveRefusal(draft: TailscaleSettings, record: TailscaleRecord | null, typedKey: string): string {
  if (draft.enabled && needsKey(record) && !typedKey.trim()) {
    return translate('首次连接需要填写 Auth Key；Nimbrel 只会保存受限副本，不会在界面中回显。');
  }
  return '';
}

export function usersSummary(settings: TailscaleSettings): string {
  const users: string[] = [];
  if (settings.allow_mac) users.push(translate('这台 Mac'));
  if (settings.allow_all_devices) users.push(translate('全部设备'));
  else if (settings.allowed_devices.length > 0) users.push(translate('{{count}} 台设备', { count: settings.allowed_devices.length }));
  return users.join(' + ');
}

export function targetsSummary(settings: TailscaleSettings): string {
  const targets = [...settings.magic_dns_suffixes, ...settings.peer_cidrs, ...settings.subnet_routes];
  if (settings.exit_node) targets.push('Exit Node');
  return targets.join(' + ');
}
