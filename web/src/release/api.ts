// The control API client: one request function with the GUI's error rules and one named call per
// endpoint use. Every page goes through it, in a browser (session cookie and its proof) and in the
// desktop (desktop header, answered by the desktop's proxy).
import { isDesktop, callDesktop } from '../desktop';
import { translate } from '../i18n';
import { trackOperation } from './operations';
import { apiRequest, fetchOperation, fetchOperations, requestJSON } from './rest';
import type { Operation } from './rest';

export { ApiError, apiRequest, authenticationRequiredEvent, isUncertainFailure, requestJSON } from './rest';

const base = '/api/v1';
const enc = encodeURIComponent;
const quoted = (revision: string) => `"${revision}"`;
const json = (body: unknown): RequestInit => ({ body: JSON.stringify(body) });
const post = (body?: unknown): RequestInit => (body === undefined ? { method: 'POST' } : { method: 'POST', ...json(body) });
const put = (body: unknown, revision?: string): RequestInit => ({
  method: 'PUT',
  ...json(body),
  ...(revision === undefined ? {} : { headers: { 'If-Match': quoted(revision) } }),
});
const get = <T>(path: string, init: RequestInit = {}) => requestJSON<T>(base + path, init);
const send = <T>(path: string, init: RequestInit) => requestJSON<T>(base + path, init);

export type Json = Record<string, unknown>;
export type GatewayAction = 'start' | 'stop' | 'reload' | 'restart-mihomo';

export interface UIPreferences {
  schema_version?: number;
  language: string;
}

export interface SleepPrevention {
  enabled?: boolean;
  active?: boolean;
  error?: string;
}

export interface PolicyWorkspaceStream {
  onResult?: (result: unknown) => void;
  signal?: AbortSignal;
}

export const interruptedTestMessage = '节点检测连接已中断，请重试。';

// Reads a server-sent events reply of the policy workspace: "result" events as they come, then the
// final workspace. A stream that ends without "complete" was cut short.
export async function readPolicyWorkspaceStream(reply: Response, onResult?: (result: unknown) => void): Promise<unknown> {
  const reader = reply.body?.getReader();
  if (!reader) throw new Error(translate(interruptedTestMessage));
  const decoder = new TextDecoder('utf-8');
  let buffer = '';
  const handle = (block: string): { done: true; workspace: unknown } | undefined => {
    const data = block
      .split('\n')
      .filter((line) => line.startsWith('data:'))
      .map((line) => line.slice(5).replace(/^[ \t]+/, ''));
    if (data.length === 0) return undefined;
    const event = JSON.parse(data.join('\n')) as { type?: string; error?: unknown; result?: unknown; workspace?: unknown };
    if (event.type === 'error') {
      throw new Error(typeof event.error === 'string' && event.error ? event.error : translate(interruptedTestMessage));
    }
    if (event.type === 'result' && event.result !== undefined) onResult?.(event.result);
    if (event.type === 'complete' && event.workspace !== undefined) return { done: true, workspace: event.workspace };
    return undefined;
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      buffer += decoder.decode(value ?? new Uint8Array(), { stream: !done });
      buffer = buffer.replace(/\r\n/g, '\n');
      let cut: number;
      while ((cut = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        const outcome = handle(block);
        if (outcome) return outcome.workspace;
      }
      if (done) {
        const outcome = buffer.trim() ? handle(buffer) : undefined;
        if (outcome) return outcome.workspace;
        throw new Error(translate(interruptedTestMessage));
      }
    }
  } finally {
    reader.cancel().catch(() => undefined);
    reader.releaseLock();
  }
}

export const api = {
  overview: () => get<Json>('/overview'),
  uiPreferences: () => get<UIPreferences>('/ui-preferences'),
  setUIPreferences: (prefs: Partial<UIPreferences>) => send<UIPreferences>('/ui-preferences', put(prefs)),
  config: () => get<Json>('/config'),
  saveConfig: (config: Json & { revision: string }) => send<Json>('/config', put(config, config.revision)),
  networkInterfaces: () => get<Json>('/network/interfaces'),
  networkDefaults: (mode: string) => get<Json>(`/network/defaults?mode=${enc(mode)}`),
  gateway: (action: GatewayAction) =>
    trackOperation(action, `${base}/gateway/${action}`, { method: 'POST' }, true) as Promise<Operation>,
  gatewayPlan: (routerDHCPDisabled = false) => send<Json>('/gateway/plan', post({ router_dhcp_disabled: routerDHCPDisabled })),
  setSleepPrevention: (enabled: boolean) =>
    isDesktop()
      ? callDesktop<SleepPrevention>('sleep-prevention', { enabled })
      : send<SleepPrevention>('/sleep-prevention', put({ enabled })),
  operation: fetchOperation,
  operations: fetchOperations,
  recoveryCard: async () => (await apiRequest(`${base}/recovery/card`)).text(),
  prepareRecovery: () => send<Json>('/recovery/prepare', post({})),
  discardRecovery: () => send<Json>('/recovery/discard', post()),
  abandonTakeover: () => send<Json>('/recovery/abandon-takeover', post()),
  applyStatic: () => send<Json>('/network/apply-static', post()),
  probeDHCP: () => trackOperation('dhcp-probe', `${base}/network/dhcp-probe`, { method: 'POST' }, false),
  confirmRouterRestored: () =>
    trackOperation('router-dhcp-restored', `${base}/recovery/router-restored`, { method: 'POST' }, false),
  finishRecoveryManually: () => send<Json>('/recovery/manual-finish', post({ router_dhcp_restored_confirmed: true })),
  finishRecoveryKeepingStatic: () => send<Json>('/recovery/keep-static', post({ keep_static_confirmed: true })),
  restoreMacDHCP: () => send<Json>('/network/restore-dhcp', post()),
  validateClient: (clientIPv4: string, ipv6WarningConfirmed: boolean) =>
    send<Json>('/recovery/client-validated', post({
      client_ipv4: clientIPv4,
      gateway_dns_confirmed: true,
      no_explicit_proxy_confirmed: true,
      ipv6_bypass_warning_confirmed: ipv6WarningConfirmed,
    })),
  sources: () => get<Json>('/sources'),
  importURL: (name: string, url: string) => send<Json>('/sources', post({ name, kind: 'mihomo_profile', url })),
  importFile: (file: File) => {
    const form = new FormData();
    form.append('file', file);
    form.append('name', file.name);
    form.append('kind', 'mihomo_profile');
    return send<Json>('/sources', { method: 'POST', body: form });
  },
  refreshSource: (id: string) => send<Json>(`/sources/${id}/refresh`, post()),
  applySource: (id: string, revision: string) =>
    trackOperation('apply-profile', `${base}/sources/${id}/apply`, { method: 'POST', headers: { 'If-Match': quoted(revision) } }, false),
  deleteSource: (id: string, revision: string) =>
    send<Json>(`/sources/${enc(id)}`, { method: 'DELETE', headers: { 'If-Match': quoted(revision) } }),
  sourcePreview: (id: string) => get<Json>(`/sources/${enc(id)}/preview`),
  sourceSnapshotLocation: (id: string) => get<Json>(`/sources/${enc(id)}/snapshot-location`),
  revealSourceSnapshot: (id: string) => send<Json>(`/sources/${enc(id)}/reveal`, post()),
  exportSourceSnapshot: (id: string) => send<Json>(`/sources/${enc(id)}/export`, post()),
  profileOverlay: () => get<Json>('/profile-overlay'),
  saveProfileOverlayDocument: (document: unknown, revision: string) => send<Json>('/profile-overlay', put({ document }, revision)),
  saveProfileOverlayYAML: (yaml: string, revision: string) => send<Json>('/profile-overlay', put({ yaml }, revision)),
  customDNS: () => get<Json>('/custom-dns'),
  saveCustomDNS: (document: unknown, revision: string) => send<Json>('/custom-dns', put(document, revision)),
  importCustomDNS: (document: unknown, format: string, content: string) =>
    send<Json>('/custom-dns/import', post({ document, format, content })),
  previewCustomDNS: (document: unknown) => send<Json>('/custom-dns/preview', post(document)),
  devices: () => get<Json>('/devices'),
  devicePolicy: () => get<Json>('/device-policy'),
  saveDevicePolicy: (policy: unknown, revision: string) =>
    trackOperation('save-device-policy', `${base}/device-policy`, put(policy, revision), false),
  policyWorkspace: async (body: unknown, stream?: PolicyWorkspaceStream) => {
    const init: RequestInit = post(body);
    if (stream) {
      init.headers = { Accept: 'text/event-stream' };
      init.signal = stream.signal;
    }
    const reply = await apiRequest(`${base}/policy-workspace`, init);
    if (!stream || !(reply.headers.get('Content-Type') ?? '').startsWith('text/event-stream')) return reply.json();
    return readPolicyWorkspaceStream(reply, stream.onResult);
  },
  deviceTraffic: () => get<Json>('/device-traffic'),
  connections: (signal?: AbortSignal) => get<Json>('/connections', { signal }),
  refreshLocalConnections: () => send<Json>('/local-routing/connections/refresh', post()),
  refreshDeviceConnections: (device: string) => send<Json>(`/devices/${enc(device)}/connections/refresh`, post()),
  refreshPolicyConnections: (group: string) => send<Json>(`/policies/${enc(group)}/connections/refresh`, post()),
  connectivity: () => get<Json>('/connectivity'),
  testConnectivity: (targetIDs: string[] = []) => send<Json>('/connectivity/tests', post({ target_ids: targetIDs })),
  proxyHealth: () => get<Json>('/proxy-health'),
  testProxyHealth: (names: string[]) => send<Json>('/proxy-health/tests', post({ names })),
  doctorStatus: () => get<Json>('/doctor'),
  runDoctor: () => send<Json>('/doctor', post()),
  selectDevicePolicy: (device: string, slot: string, policy: string) =>
    send<Json>(`/devices/${enc(device)}/selectors/${enc(slot)}`, post({ policy })),
  localRouting: () => get<Json>('/local-routing'),
  setLocalRouting: (mode: string, globalPolicy: string) => send<Json>('/local-routing', post({ mode, global_policy: globalPolicy })),
  refreshProvider: (name: string) => send<Json>(`/providers/${enc(name)}/refresh`, post()),
  diagnostics: () => get<Json>('/diagnostics'),
  tailscale: () => get<Json>('/tailscale'),
  saveTailscale: (revision: string, settings: unknown) =>
    trackOperation('apply-tailscale', `${base}/tailscale`, put(settings, revision), false),
  forgetTailscaleIdentity: (revision: string) =>
    send<Json>('/tailscale/forget-identity', { method: 'POST', headers: { 'If-Match': quoted(revision) } }),
  tailscaleDiscovery: () => get<Json>('/tailscale/discovery'),
};
