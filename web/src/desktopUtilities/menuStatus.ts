// The desktop's menu status snapshot as the settings window and the menu-bar panel hold it, the
// rules by which a reply replaces it, the tray's device ranking and the plain-text diagnostic
// summary. No React here: the hooks and pages build on these.
import type { Presentation } from '../connections/status';
import type { SleepPrevention } from '../release/api';

export interface MenuStatus {
  presentation?: Presentation;
  gateway?: string;
  topology?: string;
  lan_ip?: string;
  dhcp?: string;
  mihomo?: string;
  tun?: string;
  tun_interface?: string;
  pf_anchor?: string;
  forwarding?: string;
  ipv4_takeover?: string;
  ipv6_takeover?: string;
  client_count?: number;
  devices_error?: string;
  drift?: boolean;
  doctor_healthy?: boolean;
  recovery_required?: boolean;
  recovery_stage?: string;
  error_code?: string;
  sleep_prevention?: SleepPrevention;
  ui_preferences?: { language?: string };
}

export interface MenuSnapshot {
  status: MenuStatus | null;
  indicator: string;
  sequence: number;
  can_quit: boolean;
  service_actions: boolean;
  can_uninstall: boolean;
}

export function initialSnapshot(indicator = 'connecting'): MenuSnapshot {
  return { status: null, indicator, sequence: 0, can_quit: false, service_actions: false, can_uninstall: false };
}

// A read that failed keeps the sequence, so that a late good reply of an older read stays refused.
export function failedSnapshot(previous: MenuSnapshot): MenuSnapshot {
  return { ...previous, status: null, indicator: 'unreachable', can_quit: false, can_uninstall: false };
}

const asObject = (value: unknown): Record<string, unknown> | null =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

// The reply as a snapshot, or null when it is older than the one held. While a sleep change runs
// (or ran since the read began) the held sleep record wins over the reply's.
export function acceptSnapshot(previous: MenuSnapshot, reply: unknown, heldSleep?: SleepPrevention | null): MenuSnapshot | null {
  const r = asObject(reply);
  if (!r) return null;
  const sequence = typeof r.sequence === 'number' ? r.sequence : 0;
  if (sequence < previous.sequence) return null;
  let status = asObject(r.status) as MenuStatus | null;
  if (status && heldSleep) status = { ...status, sleep_prevention: heldSleep };
  return {
    status,
    indicator: typeof r.indicator === 'string' && r.indicator ? r.indicator : status ? 'unknown' : 'unreachable',
    sequence,
    can_quit: r.can_quit === true,
    service_actions: r.service_actions === true,
    can_uninstall: r.can_uninstall === true,
  };
}

export function withSleep(snapshot: MenuSnapshot, sleep: SleepPrevention): MenuSnapshot {
  return snapshot.status ? { ...snapshot, status: { ...snapshot.status, sleep_prevention: sleep } } : snapshot;
}

// The full quit is offered only when the desktop says it is safe and it can act on the service.
export const canQuitFully = (snapshot: MenuSnapshot) => snapshot.can_quit && snapshot.service_actions;

export function diagnosticSummary(snapshot: MenuSnapshot): string {
  const s = snapshot.status;
  if (!s) return 'Nimbrel Control API: unreachable';
  const text = (value: unknown) => (value === undefined || value === null ? '' : String(value));
  const clients = s.devices_error
    ? `${text(s.client_count)} (incomplete: ${s.devices_error})`
    : text(s.client_count);
  const recovery = s.recovery_required ? s.recovery_stage || 'required' : 'none';
  return [
    'Nimbrel for Mac',
    `Gateway: ${text(s.gateway)}`,
    `Topology: ${text(s.topology)}`,
    `LAN IP: ${text(s.lan_ip)}`,
    `DHCP/DNS: ${text(s.dhcp)}`,
    `mihomo: ${text(s.mihomo)}`,
    `TUN: ${text(s.tun)}${s.tun_interface ? ` [${s.tun_interface}]` : ''}`,
    `PF: ${text(s.pf_anchor)}`,
    `Forwarding: ${text(s.forwarding)}`,
    `IPv4 takeover: ${text(s.ipv4_takeover)}`,
    `IPv6 takeover: ${text(s.ipv6_takeover)}`,
    `Clients: ${clients}`,
    `Drift: ${s.drift ? 'true' : 'false'}`,
    `Recovery: ${recovery}`,
    `Error code: ${s.error_code || 'none'}`,
    `Lid-closed sleep prevention: ${s.sleep_prevention?.active ? 'active' : 'off'}`,
  ].join('\n');
}

// ---- Device ranking of the tray ----

export interface TrayDevice {
  key: string;
  name?: string;
  hostname?: string;
  ip?: string;
  mac?: string;
  addresses?: string[];
  active_connections?: number;
  upload_rate?: number;
  download_rate?: number;
  primary_egress?: string;
  identity_source?: string;
}

export interface Ranking {
  keys: string[];
  rankedAt: number;
}

export const shownDevices = 2;
export const rerankInterval = 10000;

const busy = (d: TrayDevice) => (d.active_connections ?? 0) > 0;
const rate = (d: TrayDevice) => (d.upload_rate ?? 0) + (d.download_rate ?? 0);

// The devices the tray shows besides the Mac. A new ranking (busiest first, ties by key) is taken
// only once `rerankInterval` has passed since the last; in between the shown devices keep their
// places, devices without connections leave and the busiest others fill the free places.
export function rankTrayDevices(devices: readonly TrayDevice[], previous: Ranking | null, now: number): Ranking {
  const active = devices.filter(busy);
  const order = [...active].sort((a, b) => rate(b) - rate(a) || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  if (!previous || now - previous.rankedAt >= rerankInterval) {
    return { keys: order.slice(0, shownDevices).map((d) => d.key), rankedAt: now };
  }
  const present = new Set(active.map((d) => d.key));
  const keys = previous.keys.filter((k) => present.has(k));
  for (const d of order) {
    if (keys.length >= shownDevices) break;
    if (!keys.includes(d.key)) keys.push(d.key);
  }
  return { keys, rankedAt: previous.rankedAt };
}
