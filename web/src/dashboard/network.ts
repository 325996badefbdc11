// The network page's rules over the editable configuration: which topology does what to the draft,
// when the form may be edited, when the gateway control may act, how the current network fills the
// draft, and how devices known only by address get a MAC before leaving the shared-LAN mode.
import { isTransitional, stateLabel } from '../connections/status';
import type { Overview } from '../frame/types';
import { translate } from '../i18n';

export type Mode = 'same_wifi_dhcp' | 'same_lan' | 'isolated_lan';
export const modes: readonly Mode[] = ['same_wifi_dhcp', 'same_lan', 'isolated_lan'];

export interface ControlConfig {
  schema_version?: number;
  revision?: string;
  gateway?: { mode?: string; interface?: string; lan_ip?: string; lan_prefix_len?: number; upstream_interface?: string };
  dhcp?: { enabled?: boolean; range_start?: string; range_end?: string; lease_time?: string; domain?: string; bypass_gateway?: string; bypass_dns?: string[] };
  dns?: { listen?: string; upstream?: string; ipv6?: boolean };
  mihomo?: { store_fake_ip?: boolean; sniffer_enabled?: boolean };
  transparent?: { mac_tun_ipv6?: boolean; mode?: string; strict_route?: boolean; tun_ipv6?: string; ipv6_shared_l2_ready?: boolean };
  local_system_proxy?: { enabled?: boolean };
  local_system_dns?: { enabled?: boolean };
  device_policy?: { enabled?: boolean; protected_ipv4?: string[] };
  [key: string]: unknown;
}

export const modeTexts: Record<Mode, { title: string; badge: string; line: string; dhcp: string; devices: string; action: string; scope: string }> = {
  same_wifi_dhcp: {
    title: '局域网 DHCP 接管', badge: '自动接管', line: '现有局域网 · 设备自动接入',
    dhcp: 'Nimbrel', devices: '保持自动获取', action: '关闭主路由 DHCP', scope: '局域网中使用自动网络设置的设备',
  },
  same_lan: {
    title: '旁路由模式', badge: '部分设备', line: '现有局域网 · 部分设备手动接入',
    dhcp: '主路由', devices: '在部分设备上手工设置网关与 DNS', action: '只修改需要接入的设备', scope: '手工设置为使用 Nimbrel 的设备',
  },
  isolated_lan: {
    title: '独立下游 LAN', badge: '独立网络', line: '独立网络 · 下游设备自动接入',
    dhcp: 'Nimbrel（仅下游）', devices: '连接下游网络后自动获取', action: '准备独立下游网络和接口', scope: '连接到下游网络的设备',
  },
};

export const isMode = (value: unknown): value is Mode => typeof value === 'string' && (modes as readonly string[]).includes(value);

export function modeTitle(mode: unknown): string {
  return isMode(mode) ? translate(modeTexts[mode].title) : translate('IPv4 网关');
}

// The configuration as installed from the example: the first visit fills it from the network.
export function isFirstTimeSetup(config: ControlConfig): boolean {
  const g = config.gateway ?? {};
  const d = config.dhcp ?? {};
  return g.mode === 'isolated_lan' && g.interface === 'en0' && g.upstream_interface === 'en0' && g.lan_ip === '192.168.50.1'
    && d.enabled === true && d.range_start === '192.168.50.100' && d.range_end === '192.168.50.200' && config.dns?.listen === '192.168.50.1';
}

export function isDirty(draft: ControlConfig | null, saved: ControlConfig | null): boolean {
  return Boolean(draft && saved) && JSON.stringify(draft) !== JSON.stringify(saved);
}

export function recoveryInProgress(overview: Overview | null): boolean {
  const recovery = overview?.recovery;
  return Boolean(recovery?.required) && recovery?.stage !== 'prepared';
}

export function isEditable(overview: Overview | null, busy: boolean, filling: boolean): boolean {
  return !busy && !filling && overview?.status?.gateway === 'stopped' && !recoveryInProgress(overview);
}

export function switchMode(draft: ControlConfig, mode: Mode): ControlConfig {
  const changed = draft.gateway?.mode !== mode;
  const transparent = { ...draft.transparent };
  if (mode !== 'isolated_lan') transparent.mode = 'tun';
  if (changed) transparent.ipv6_shared_l2_ready = false;
  return {
    ...draft,
    gateway: { ...draft.gateway, mode },
    dhcp: { ...draft.dhcp, enabled: mode !== 'same_lan' },
    transparent,
  };
}

// Turning TUN off takes with it what only works through TUN.
export function setTransparentMode(draft: ControlConfig, mode: 'off' | 'tun'): ControlConfig {
  if (mode === 'tun') return { ...draft, transparent: { ...draft.transparent, mode } };
  return {
    ...draft,
    dns: { ...draft.dns, ipv6: false },
    transparent: { ...draft.transparent, mode, tun_ipv6: 'off' },
    local_system_proxy: { ...draft.local_system_proxy, enabled: false },
  };
}

export function splitList(text: string): string[] {
  return text.split(',').map((s) => s.trim()).filter(Boolean);
}

export function prefixMask(prefix: number): string {
  const bits = prefix <= 0 ? 0 : (0xffffffff << (32 - prefix)) >>> 0;
  return [24, 16, 8, 0].map((shift) => (bits >>> shift) & 255).join('.');
}

export interface NetworkDefaults {
  mode?: string;
  snapshot?: { network_service?: string; interface?: string; router?: string; dns?: string[] };
  gateway_ipv4?: string;
  lan_prefix_len?: number;
  dhcp_range_start?: string;
  dhcp_range_end?: string;
  bypass_gateway?: string;
  bypass_dns?: string[];
  warnings?: string[];
  blockers?: string[];
}

export class FillError extends Error {}

// Fills the draft from the current network for `mode`. A reply with blockers fills nothing; a
// draft whose mode moved on while the reply was on its way is left as it is.
export function fillFromDefaults(draft: ControlConfig, mode: Mode, reply: NetworkDefaults): { draft: ControlConfig; fields: string[] } {
  if (reply.blockers?.length) throw new FillError(reply.blockers.join('；'));
  if (draft.gateway?.mode !== mode) return { draft, fields: [] };
  const iface = reply.snapshot?.interface ?? '';
  const ip = reply.gateway_ipv4 ?? '';
  const next: ControlConfig = {
    ...draft,
    gateway: { ...draft.gateway, interface: iface, upstream_interface: iface, lan_ip: ip },
    dns: { ...draft.dns, listen: ip },
    dhcp: { ...draft.dhcp },
  };
  const fields = [translate('下游 LAN 接口'), translate('上游网络接口'), translate('Mac 网关 IPv4')];
  if (typeof reply.lan_prefix_len === 'number' && reply.lan_prefix_len > 0) {
    next.gateway = { ...next.gateway, lan_prefix_len: reply.lan_prefix_len };
    fields.push(translate('下游 LAN 子网前缀'));
  }
  if (mode === 'same_wifi_dhcp') {
    const router = reply.snapshot?.router ?? '';
    next.dhcp = {
      ...next.dhcp,
      range_start: reply.dhcp_range_start ?? next.dhcp?.range_start,
      range_end: reply.dhcp_range_end ?? next.dhcp?.range_end,
      bypass_gateway: reply.bypass_gateway || router || '',
      bypass_dns: reply.bypass_dns?.length ? reply.bypass_dns : router ? [router] : [],
    };
    fields.push(translate('地址池起点'), translate('地址池终点'), translate('主路由网关'), translate('主路由 DNS'));
  }
  return { draft: next, fields };
}

export interface ControlState {
  pill: string;
  running: boolean;
  label: string;
  disabled: boolean;
  reason: string;
}

// A degraded gateway is still running and must be stoppable here: the dashboard sends the user to
// this control to stop it. Only a start waits for a state that is plainly stopped.
export function gatewayControl(overview: Overview | null, mode: unknown, busy: boolean, dirty: boolean): ControlState {
  const gateway = overview?.status?.gateway;
  const running = gateway === 'running' || gateway === 'degraded';
  const known = running || gateway === 'stopped';
  const name = modeTitle(mode);
  // While an operation changes the gateway its status still reads the old value; the pill says
  // what is under way, as the sidebar and the progress card do.
  const under = overview?.presentation?.state;
  const pill = isTransitional(under) ? stateLabel(under)
    : gateway === 'running' ? translate('运行中') : gateway === 'degraded' ? translate('运行异常')
      : gateway === 'stopped' ? translate('已停止') : translate('状态未知');
  const label = running ? translate('停止{{mode}}', { mode: name }) : translate('启动{{mode}}', { mode: name });
  let reason = '';
  if (overview && !known) reason = translate('当前网关状态无法确认；为避免重复启动，运行控制暂时不可用。');
  else if (!running && dirty) reason = translate('网络配置有未保存的修改。保存后才能启动网关。');
  return { pill, running, label, disabled: busy || !overview || !known || (!running && dirty), reason };
}

const confirmations: Record<Mode, [string, string]> = {
  same_lan: [
    '将按已保存配置启动旁路由模式。路由器 DHCP 不会被关闭；部分设备需要自行把网关和 DNS 指向 Mac。继续吗？',
    '停止后，仍把网关或 DNS 指向 Mac 的设备可能立即断网。确定停止旁路由模式吗？',
  ],
  same_wifi_dhcp: [
    '将按已保存配置启动局域网 DHCP/DNS 接管。请确认主路由器的 DHCP 与 IPv6 RA 已关闭。继续吗？',
    '停止后，已使用 Nimbrel 作为 DHCP、DNS 或默认网关的局域网设备可能立即断网。确定停止吗？',
  ],
  isolated_lan: [
    '将按已保存配置启动独立下游 LAN 的 DHCP/DNS、PF/NAT 与 IPv4 forwarding。继续吗？',
    '停止后，独立下游 LAN 客户端将失去 Nimbrel 提供的 DHCP/DNS 和网关连接。确定停止吗？',
  ],
};

export function controlConfirmation(mode: unknown, action: 'start' | 'stop'): string {
  const pair = confirmations[isMode(mode) ? mode : 'isolated_lan'];
  return translate(pair[action === 'start' ? 0 : 1]);
}

// ---- Device identity before leaving the shared-LAN mode ----------------------------------------

export interface PolicyDevice {
  id?: string;
  name?: string;
  mac?: string;
  ipv4?: string;
  [key: string]: unknown;
}

export interface ObservedDevice {
  ip?: string;
  mac?: string;
}

const macPattern = /^[0-9a-f]{2}(:[0-9a-f]{2}){5}$/i;
// Policies may write a MAC with dashes; the same device is the same address either way.
const normalMAC = (mac: string) => mac.trim().toLowerCase().replace(/-/g, ':');

export function needsMigration(saved: ControlConfig | null, draft: ControlConfig): boolean {
  return saved?.gateway?.mode === 'same_lan' && draft.gateway?.mode !== 'same_lan' && draft.device_policy?.enabled === true;
}

export function devicesWithoutMAC(devices: readonly PolicyDevice[]): PolicyDevice[] {
  return devices.filter((d) => !(typeof d.mac === 'string' && d.mac.trim()));
}

export interface Migration {
  resolved: Array<{ device: PolicyDevice; mac: string }>;
  unresolved: PolicyDevice[];
}

// A device known only by its address gets the MAC seen at that address, but only when exactly one
// such MAC is seen and no other device of the policy already claims it.
export function resolveMACs(devices: readonly PolicyDevice[], observed: readonly ObservedDevice[]): Migration {
  const claimed = new Set(devices.filter((d) => typeof d.mac === 'string' && d.mac.trim()).map((d) => normalMAC(d.mac as string)));
  const out: Migration = { resolved: [], unresolved: [] };
  for (const device of devicesWithoutMAC(devices)) {
    const candidates = observed.filter((o) => o.ip === device.ipv4 && typeof o.mac === 'string' && macPattern.test(o.mac.trim()));
    const macs = [...new Set(candidates.map((o) => normalMAC(o.mac as string)))];
    if (macs.length === 1 && !claimed.has(macs[0])) {
      out.resolved.push({ device, mac: macs[0] });
      claimed.add(macs[0]);
    } else {
      out.unresolved.push(device);
    }
  }
  return out;
}

export function applyMACs<P extends { devices?: PolicyDevice[] }>(policy: P, migration: Migration): P & { devices: PolicyDevice[] } {
  const byId = new Map(migration.resolved.map((r) => [r.device.id, r.mac]));
  return { ...policy, devices: (policy.devices ?? []).map((d) => (byId.has(d.id) ? { ...d, mac: byId.get(d.id) } : d)) };
}

// ---- Downstream IPv6 ----------------------------------------------------------------------------

// The IPv6 data path as the running gateway reports it; before a start, what the draft asks for.
export function ipv6State(status: Record<string, unknown>, running: boolean, draft: ControlConfig): string {
  const strategy = draft.transparent?.tun_ipv6 ?? 'off';
  if (!running) {
    if (draft.transparent?.mode !== 'tun' || strategy === 'off') return translate('已关闭');
    return `${translate(strategy === 'always' ? '总是开启' : '自动')} · ${translate('待启动')}`;
  }
  if (status.ipv6_packet === 'ready') return translate('正在接管');
  if (status.ipv6_packet === 'failed') return translate('运行异常');
  if (status.ipv6_reason === 'native_ipv6_unavailable') return translate('等待上游 IPv6');
  if (status.tun_ipv6_requested === 'off' || status.ipv6_packet === 'disabled') return translate('已关闭');
  return translate('尚未建立');
}

const reasons: Record<string, string> = {
  native_ipv6_unavailable: '上游没有原生 IPv6，等待上游提供 IPv6 后再接管',
  native_ipv6_available: '上游有原生 IPv6',
  forced_userspace_packet_path: '按“总是开启”使用用户态数据面',
  disabled: 'IPv6 接管已关闭',
  stopped: '网关未运行',
};

export function ipv6ReasonText(reason: unknown): string {
  if (typeof reason !== 'string' || !reason) return '—';
  if (reason.startsWith('native_detection_failed:')) {
    return translate('原生 IPv6 检测失败：{{error}}', { error: reason.slice('native_detection_failed:'.length).trim() });
  }
  return Object.hasOwn(reasons, reason) ? translate(reasons[reason]) : reason;
}

// What must hold on the LAN for the chosen topology before downstream IPv6 works.
export function ipv6Checklist(mode: unknown, draft: ControlConfig): Array<{ text: string; ok: boolean | null }> {
  const g = draft.gateway ?? {};
  const same = Boolean(g.interface) && g.interface === g.upstream_interface;
  if (mode === 'isolated_lan') {
    return [
      { text: translate('上游与下游接口不同'), ok: Boolean(g.interface) && !same },
      { text: translate('下游设备通过 RA / SLAAC / RDNSS 自动获取 IPv6'), ok: null },
      { text: translate('下游没有其他 IPv6 路由器'), ok: null },
    ];
  }
  if (mode === 'same_lan') {
    return [
      { text: translate('上游与下游是同一个接口'), ok: same },
      { text: translate('Mac 不发送路由通告'), ok: null },
      { text: translate('每台设备手工设置 fdfe:dcba:9878::/64 中的地址，并以 Mac 在 LAN 接口上的链路本地地址（地址%接口）作为网关和 DNS'), ok: null },
    ];
  }
  return [
    { text: translate('上游与下游是同一个接口'), ok: same },
    { text: translate('主路由的 IPv6 RA 已停止'), ok: Boolean(draft.transparent?.ipv6_shared_l2_ready) },
    { text: translate('局域网的全部 IPv6 流量经过 Mac'), ok: null },
  ];
}
