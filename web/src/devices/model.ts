// The device policy as the devices page edits it, and every derivation the page shows: which state a
// device is in, whether the gateway still recognises it, which exits it may use, and how a
// registration or a rule edit changes the draft. All of it is pure, so the page stays a thin view.
import { canonicalMAC } from '../connections/status';
import { translate } from '../i18n';

export interface ManagedDevice {
  id: string;
  name?: string;
  mac: string;
  ipv4: string;
  profile: string;
  gateway_target?: string;
  egress_mode?: string;
}

export interface RuleMatch {
  template?: string;
  rule_sets?: string[];
  domains?: string[];
  ip_cidrs?: string[];
  protocols?: string[];
  ports?: string[];
}

export interface DeviceRule {
  id: string;
  match: RuleMatch;
  action?: string;
  policies?: string[];
  on_unsupported?: string;
}

export interface Profile {
  id: string;
  template?: string;
  default_policies?: string[];
  on_unsupported?: string;
  rules?: DeviceRule[];
}

export interface Template {
  id: string;
  rule_sets?: string[];
  default_policies?: string[] | null;
  on_unsupported?: string;
  rules?: DeviceRule[];
}

export interface RuleSet {
  id: string;
  type?: string;
  behavior: string;
  payload?: string[];
  url?: string;
  format?: string;
  interval?: number;
}

export interface PolicySet {
  devices: ManagedDevice[];
  profiles: Profile[];
  rule_sets: RuleSet[];
  templates: Template[];
}

export interface PolicyAdjustment {
  slot: string;
  effect?: string;
  missing_targets?: string[] | null;
  selected?: string;
}

export interface CompiledDevice {
  id: string;
  mac?: string;
  ipv4?: string;
  profile?: string;
  gateway_target?: string;
  egress_mode?: string;
  configured_egress_mode?: string;
  policy_adjustments?: PolicyAdjustment[];
  groups?: Record<string, string>;
  ipv6_blocked?: boolean;
}

export interface Lease {
  ip: string;
  mac: string;
  hostname?: string;
  registered_name?: string;
  expires_at?: string;
  online?: boolean;
}

export interface ObservedDevice {
  ip: string;
  mac?: string;
  active_connections?: number;
  neighbor_observed?: boolean;
}

export interface DevicesReply {
  desired_digest?: string;
  applied_digest?: string;
  drift?: boolean;
  applied?: boolean;
  devices?: CompiledDevice[] | null;
  desired_devices?: CompiledDevice[] | null;
  applied_devices?: CompiledDevice[] | null;
  changed_devices?: string[] | null;
  out_of_lan_devices?: string[] | null;
  lan_prefix?: string;
  leases?: Lease[] | null;
  observed_devices?: ObservedDevice[] | null;
  observation_error?: string;
}

const list = <T>(value: T[] | null | undefined): T[] => (Array.isArray(value) ? value : []);

// Missing lists read as empty, so every later step can walk them without checks.
export function normalizePolicy(raw: unknown): PolicySet {
  const p = (raw ?? {}) as Partial<Record<keyof PolicySet, unknown>>;
  return {
    devices: list(p.devices as ManagedDevice[]),
    profiles: list(p.profiles as Profile[]),
    rule_sets: list(p.rule_sets as RuleSet[]),
    templates: list(p.templates as Template[]),
  };
}

export const clonePolicy = (policy: PolicySet): PolicySet => structuredClone(policy);
export const policyDirty = (draft: PolicySet, loaded: PolicySet) => JSON.stringify(draft) !== JSON.stringify(loaded);

// ---- Device list ---------------------------------------------------------------------------------

export type EntryState = 'out_of_lan' | 'paused' | 'pending' | 'updated' | 'applied' | 'removing';
export type Identity = 'ready' | 'conflict' | 'observed' | 'address_changed' | 'waiting';

export const entryStateLabels: Record<EntryState, string> = {
  out_of_lan: '不在当前网段',
  paused: '等待 MAC',
  pending: '待应用',
  updated: '待更新',
  applied: '已应用',
  removing: '待移除',
};

export interface DeviceEntry {
  id: string;
  name: string;
  desired?: ManagedDevice;
  applied?: CompiledDevice;
  state: EntryState;
  identity?: Identity;
  // For "address_changed": where the device shows up now.
  currentAddress?: string;
  attention: boolean;
}

const lowerMAC = (mac: string | undefined) => canonicalMAC(mac ?? '');
const targetOf = (target: string | undefined) => target || 'nimbrel';
const desiredEgress = (d: ManagedDevice) => d.egress_mode || 'legacy_fallback';
// An upstream-router device compiles to "inherit_global" and keeps what was asked for aside.
const appliedEgress = (d: CompiledDevice) => d.configured_egress_mode || d.egress_mode || 'legacy_fallback';

function differs(desired: ManagedDevice, applied: CompiledDevice): boolean {
  return lowerMAC(desired.mac) !== lowerMAC(applied.mac)
    || (desired.ipv4 ?? '') !== (applied.ipv4 ?? '')
    || (desired.profile ?? '') !== (applied.profile ?? '')
    || desiredEgress(desired) !== appliedEgress(applied)
    || targetOf(desired.gateway_target) !== targetOf(applied.gateway_target);
}

export function deviceIdentity(
  applied: CompiledDevice,
  topology: string,
  reply: Pick<DevicesReply, 'observed_devices' | 'leases'>,
  now = Date.now(),
): { identity: Identity; address?: string } {
  const mac = lowerMAC(applied.mac);
  if (topology === 'same_lan') {
    const observed = list(reply.observed_devices);
    const here = observed.find((o) => o.ip === applied.ipv4);
    if (here) {
      const seen = lowerMAC(here.mac);
      if (mac && seen && seen !== mac) return { identity: 'conflict' };
      if (mac && seen === mac && (here.active_connections ?? 0) > 0) return { identity: 'ready' };
      return { identity: 'observed' };
    }
    if (mac) {
      const moved = observed.filter((o) => (o.active_connections ?? 0) > 0 && o.neighbor_observed && lowerMAC(o.mac) === mac);
      if (moved.length === 1) return { identity: 'address_changed', address: moved[0].ip };
    }
    return { identity: 'waiting' };
  }
  const online = list(reply.leases).some((l) =>
    lowerMAC(l.mac) === mac && l.ip === applied.ipv4 && l.online !== false && !leaseEnded(l.expires_at, now));
  return { identity: online ? 'ready' : 'waiting' };
}

// Whether "refresh connections" can work for the device: the service finds it in the applied policy
// and refuses one that the applied policy sends through the upstream router, whatever the draft says.
export function connectionRefreshOffered(entry: Pick<DeviceEntry, 'applied' | 'identity'>, running: boolean): boolean {
  return running && entry.applied?.gateway_target !== 'upstream_router' && (entry.identity === 'ready' || entry.identity === 'observed');
}

export function deviceEntries(policy: PolicySet, reply: DevicesReply, topology: string, now = Date.now()): DeviceEntry[] {
  const applied = list(reply.applied_devices);
  const appliedByID = new Map(applied.map((d) => [d.id, d]));
  const changed = new Set(list(reply.changed_devices));
  const outside = new Set(list(reply.out_of_lan_devices));
  const entries: DeviceEntry[] = [];
  const finish = (entry: Omit<DeviceEntry, 'attention'>): DeviceEntry => {
    const identityProblem = entry.identity === 'conflict' || entry.identity === 'address_changed';
    const attention = entry.state !== 'applied' || identityProblem
      || list(entry.applied?.policy_adjustments).length > 0
      || (entry.desired !== undefined && !entry.desired.egress_mode);
    return { ...entry, attention };
  };
  for (const desired of policy.devices) {
    const current = appliedByID.get(desired.id);
    let state: EntryState;
    if (outside.has(desired.id)) state = 'out_of_lan';
    else if (topology !== 'same_lan' && !desired.mac?.trim()) state = 'paused';
    else if (!current) state = 'pending';
    else if (changed.has(desired.id) || differs(desired, current)) state = 'updated';
    else state = 'applied';
    const identity = current ? deviceIdentity(current, topology, reply, now) : undefined;
    entries.push(finish({
      id: desired.id,
      name: desired.name || desired.id,
      desired,
      applied: current,
      state,
      identity: identity?.identity,
      currentAddress: identity?.address,
    }));
  }
  const desiredIDs = new Set(policy.devices.map((d) => d.id));
  for (const gone of applied) {
    if (desiredIDs.has(gone.id)) continue;
    const identity = deviceIdentity(gone, topology, reply, now);
    entries.push(finish({ id: gone.id, name: gone.id, applied: gone, state: 'removing', identity: identity.identity, currentAddress: identity.address }));
  }
  return entries;
}

export function searchEntries(entries: readonly DeviceEntry[], query: string, attentionOnly: boolean): DeviceEntry[] {
  const q = query.trim().toLowerCase();
  return entries.filter((e) => {
    if (attentionOnly && !e.attention) return false;
    if (!q) return true;
    const fields = [e.name, e.id, e.desired?.ipv4, e.desired?.mac, e.applied?.ipv4, e.applied?.mac];
    return fields.some((f) => (f ?? '').toLowerCase().includes(q));
  });
}

// ---- Registration --------------------------------------------------------------------------------

export interface RegistrationForm {
  existingID?: string;
  name: string;
  mac: string;
  ipv4: string;
  gatewayTarget: '' | 'upstream_router';
  egressMode: '' | 'inherit_global' | 'dedicated';
  profileChoice: 'new' | 'existing';
  profile: string;
  dedicatedCandidates: string[];
}

export interface RegistrationContext {
  topology: string;
  // The router bypass gateway and DNS are set in the network settings.
  routerBypassReady: boolean;
  // The device was already saved with the upstream router as its gateway.
  savedUpstream: boolean;
}

export function validateRegistration(form: RegistrationForm, context: RegistrationContext): string {
  const macOptional = context.topology === 'same_lan' && form.gatewayTarget !== 'upstream_router';
  if (!form.name.trim() || !form.ipv4.trim() || (!macOptional && !form.mac.trim())) {
    return macOptional ? '请填写设备名称和固定 IPv4；MAC 可以留空。' : '请填写设备名称、MAC 和固定 IPv4。';
  }
  if (!form.egressMode) return '请选择“跟随网关规则”或“独立设备出口”。';
  if (form.gatewayTarget === 'upstream_router') {
    const allowed = (context.topology === 'same_wifi_dhcp' && context.routerBypassReady)
      || (context.topology === 'same_lan' && context.savedUpstream);
    if (!allowed) return '请先在局域网 DHCP 接管的网络设置中确认主路由网关与 DNS。';
  }
  if (form.profileChoice === 'existing' && !form.profile) return '请选择一个现有 Profile。';
  return '';
}

// "device-" plus the last six hexadecimal digits of the MAC, or of the address's bytes.
function fallbackID(mac: string, ipv4: string): string {
  const fromMAC = mac.replace(/[^0-9a-f]/gi, '').toLowerCase();
  if (fromMAC) return `device-${fromMAC.slice(-6)}`;
  const parts = ipv4.split('.').map(Number);
  if (parts.length === 4 && parts.every((n) => Number.isInteger(n) && n >= 0 && n <= 255)) {
    return `device-${parts.map((n) => n.toString(16).padStart(2, '0')).join('').slice(-6)}`;
  }
  return 'device-new';
}

export function uniqueName(base: string, taken: ReadonlySet<string>): string {
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}-${n}`)) return `${base}-${n}`;
}

export function deriveDeviceID(name: string, mac: string, ipv4: string, taken: ReadonlySet<string>): string {
  const slug = name.toLowerCase().replace(/[^a-z0-9_-]+/g, '-').replace(/^-+|-+$/g, '');
  return uniqueName(slug || fallbackID(mac, ipv4), taken);
}

export const ownProfileID = (deviceID: string, policy: PolicySet) =>
  uniqueName(`${deviceID}-policy`, new Set(policy.profiles.map((p) => p.id)));

// Puts the registered device into a copy of the draft: a device with the same id, MAC or address is
// replaced in place, a new one gets an id from its name and, unless it uses an existing profile, a
// profile of its own.
export function applyRegistration(draft: PolicySet, form: RegistrationForm): { policy: PolicySet; id: string } {
  const next = clonePolicy(draft);
  const mac = canonicalMAC(form.mac);
  const ipv4 = form.ipv4.trim();
  const index = next.devices.findIndex((d) =>
    (form.existingID && d.id === form.existingID) || (mac && lowerMAC(d.mac) === lowerMAC(mac)) || d.ipv4 === ipv4);
  const existing = index >= 0 ? next.devices[index] : undefined;
  const id = existing?.id ?? deriveDeviceID(form.name, mac, ipv4, new Set(next.devices.map((d) => d.id)));
  let profile = form.profileChoice === 'existing' ? form.profile : existing?.profile ?? '';
  if (!profile || !next.profiles.some((p) => p.id === profile)) {
    profile = ownProfileID(id, next);
    const candidates = form.dedicatedCandidates.length > 0 ? [...form.dedicatedCandidates] : ['DIRECT'];
    next.profiles.push({ id: profile, default_policies: candidates, on_unsupported: 'reject', rules: [] });
  }
  const device: ManagedDevice = { id, name: form.name.trim(), mac, ipv4, profile };
  if (form.gatewayTarget === 'upstream_router') {
    device.gateway_target = 'upstream_router';
    device.egress_mode = form.egressMode || 'inherit_global';
  } else if (form.egressMode) {
    device.egress_mode = form.egressMode;
  }
  if (existing) next.devices[index] = device;
  else next.devices.push(device);
  return { policy: next, id };
}

// Route mode of a device: the upstream router keeps (or sets) "inherit_global"; the others drop the
// gateway target and set their egress mode.
export function setRouteMode(draft: PolicySet, deviceID: string, mode: 'inherit_global' | 'dedicated' | 'upstream_router'): PolicySet {
  const next = clonePolicy(draft);
  const device = next.devices.find((d) => d.id === deviceID);
  if (!device) return next;
  if (mode === 'upstream_router') {
    device.gateway_target = 'upstream_router';
    device.egress_mode = device.egress_mode || 'inherit_global';
  } else {
    delete device.gateway_target;
    device.egress_mode = mode;
  }
  return next;
}

export function routeModeOf(device: Pick<ManagedDevice, 'gateway_target' | 'egress_mode'>): 'inherit_global' | 'dedicated' | 'upstream_router' | 'legacy' {
  if (device.gateway_target === 'upstream_router') return 'upstream_router';
  if (device.egress_mode === 'inherit_global' || device.egress_mode === 'dedicated') return device.egress_mode;
  return 'legacy';
}

// Removes the device and the profiles made for it, unless another device still uses them.
export function removeDevice(draft: PolicySet, deviceID: string): PolicySet {
  const next = clonePolicy(draft);
  next.devices = next.devices.filter((d) => d.id !== deviceID);
  const own = new RegExp(`^${deviceID.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}-policy(-\\d+)?$`);
  const used = new Set(next.devices.map((d) => d.profile));
  next.profiles = next.profiles.filter((p) => !own.test(p.id) || used.has(p.id));
  return next;
}

// Another desired device already holds the address, so a rebind would collide.
export function rebindBlocked(draft: PolicySet, deviceID: string, address: string): boolean {
  if (!draft.devices.some((d) => d.id === deviceID)) return true;
  return draft.devices.some((d) => d.id !== deviceID && d.ipv4 === address);
}

export interface RegistrationCandidate {
  name: string;
  mac: string;
  ipv4: string;
  source: 'dhcp' | 'traffic' | 'neighbor';
  online: boolean;
  activeConnections: number;
}

const ipNumber = (ip: string) => ip.split('.').reduce((n, part) => n * 256 + (Number(part) || 0), 0);

// An example fixed address inside the gateway's LAN ("192.168.50.0/24" gives 192.168.50.20), so the
// hint never suggests an address the gateway would refuse; without a usable prefix a common one.
export function addressExample(lanPrefix: unknown): string {
  const m = typeof lanPrefix === 'string' ? /^(\d+)\.(\d+)\.(\d+)\.(\d+)\/(\d+)$/.exec(lanPrefix.trim()) : null;
  const bits = m ? Number(m[5]) : NaN;
  if (!m || !(bits >= 8 && bits <= 27) || m.slice(1, 5).some((p) => Number(p) > 255)) return '192.168.1.20';
  const mask = (~0 << (32 - bits)) >>> 0;
  const network = (m.slice(1, 5).reduce((n, p) => n * 256 + Number(p), 0) & mask) >>> 0;
  const host = (network + 20) >>> 0;
  return [24, 16, 8, 0].map((shift) => (host >>> shift) & 255).join('.');
}

export function registrationCandidates(reply: DevicesReply, topology: string): RegistrationCandidate[] {
  const leases = list(reply.leases);
  const out: RegistrationCandidate[] = [];
  if (topology !== 'same_lan') {
    for (const l of leases) {
      out.push({ name: l.registered_name || l.hostname || '', mac: canonicalMAC(l.mac), ipv4: l.ip, source: 'dhcp', online: Boolean(l.online), activeConnections: 0 });
    }
  }
  for (const o of list(reply.observed_devices)) {
    const lease = leases.find((l) => l.ip === o.ip);
    const active = o.active_connections ?? 0;
    out.push({
      name: lease?.registered_name || lease?.hostname || '',
      mac: canonicalMAC(o.mac || lease?.mac || ''),
      ipv4: o.ip,
      source: active > 0 ? 'traffic' : 'neighbor',
      online: Boolean(lease?.online),
      activeConnections: active,
    });
  }
  return out.sort((a, b) => b.activeConnections - a.activeConnections
    || Number(b.online) - Number(a.online)
    || ipNumber(a.ipv4) - ipNumber(b.ipv4));
}

// ---- Exit candidates and names -------------------------------------------------------------------

export const tailscaleExitTarget = 'nimbrel/tailscale-exit';
export const tailscaleTarget = 'nimbrel/tailscale';

export interface TailscaleRecord {
  selectable_exit?: boolean;
  settings?: { display_name?: string };
}

interface SourceInventory {
  proxies?: Array<{ name?: string } | string> | null;
  proxy_groups?: Array<{ name?: string } | string> | null;
}

export interface SourceRecord {
  id?: string;
  applied?: boolean;
  valid?: boolean;
  status?: string;
  inventory?: SourceInventory | null;
  effective_inventory?: SourceInventory | null;
}

const names = (items: SourceInventory['proxies']) =>
  list(items).map((i) => (typeof i === 'string' ? i : i?.name ?? '')).filter(Boolean);

export function exitCandidates(input: {
  overviewPolicies?: Array<{ name?: string }> | null;
  sources?: SourceRecord[] | null;
  overlayApplied?: boolean;
  tailscale?: TailscaleRecord | null;
}): string[] {
  const out = ['DIRECT', 'REJECT'];
  const add = (name: string) => {
    if (name && !out.includes(name)) out.push(name);
  };
  for (const g of list(input.overviewPolicies)) if (g.name && !g.name.startsWith('device/')) add(g.name);
  for (const s of list(input.sources ?? [])) {
    if (!s.applied || s.valid === false) continue;
    const inventory = (input.overlayApplied && s.effective_inventory) || s.inventory;
    for (const name of [...names(inventory?.proxies), ...names(inventory?.proxy_groups)]) add(name);
  }
  if (input.tailscale?.selectable_exit) add(tailscaleExitTarget);
  return out;
}

export interface HealthProxy {
  name: string;
  display_name?: string;
  type?: string;
  udp?: boolean;
  status?: string;
  delay_ms?: number;
  tested_at?: string;
  error?: string;
  probeable?: boolean;
}

export function displayName(name: string, health?: { proxies?: HealthProxy[] | null } | null, tailscale?: TailscaleRecord | null): string {
  const record = list(health?.proxies).find((p) => p.name === name);
  if (record?.display_name) return record.display_name;
  const tailnet = tailscale?.settings?.display_name?.trim();
  if (name === tailscaleExitTarget) return tailnet ? `${tailnet} · Exit Node` : 'Tailscale Exit Node';
  if (name === tailscaleTarget) return tailnet || translate('Tailscale 出口节点');
  return name;
}

export const switchable = (type: string | undefined) => /^select(or)?$/i.test(type ?? '');

export function entryTitle(entry: DeviceEntry): string {
  if (entry.identity === 'address_changed') return translate('IP 已变化');
  if (entry.identity === 'conflict') return translate('身份冲突');
  return translate(entryStateLabels[entry.state]);
}

// dnsmasq's lease without end comes with the zero time (year 1) as its expiry; no real lease expires
// before 1971, so such a date means "never", not "long ago".
const leaseWithoutEndBefore = Date.UTC(1971, 0, 1);

export function leaseEnded(expiresAt: string | undefined, now: number): boolean {
  if (!expiresAt) return false;
  const at = Date.parse(expiresAt);
  if (Number.isNaN(at) || at < leaseWithoutEndBefore) return false;
  return at <= now;
}
