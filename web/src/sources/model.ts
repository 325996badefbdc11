// What the sources page derives from the control service's records: which badge and button a
// source gets, when applying or deleting is allowed, and the checks the editors make before they
// send anything. Kept apart from the components so that the rules can be read and tested as tables.
import { translate } from '../i18n';
import type { Proxy } from './shareLinks';
import { parsePort } from './shareLinks';
import { customDNSState } from './customDNSState';

export interface Inventory {
  proxies?: string[];
  proxy_groups?: string[];
  proxy_providers?: string[];
  rule_providers?: string[];
  rule_count?: number;
  terminal_match?: boolean;
  warnings?: string[];
}

export interface SourceDiff {
  previous_digest?: string;
  proxies_added?: string[];
  proxies_removed?: string[];
  groups_added?: string[];
  groups_removed?: string[];
  rule_count_delta?: number;
}

export interface SourceVersion {
  digest: string;
  applied?: boolean;
  desired?: boolean;
}

export interface Source {
  id: string;
  name: string;
  kind?: string;
  origin?: string;
  valid?: boolean;
  validation?: string;
  overlay_compatible?: boolean;
  overlay_validation?: string;
  applied?: boolean;
  desired?: boolean;
  digest?: string;
  versions?: SourceVersion[];
  inventory?: Inventory;
  effective_inventory?: Inventory;
  diff?: SourceDiff;
  snapshot_display_path?: string;
}

export interface SourceList {
  revision?: string;
  sources?: Source[];
}

export interface OverlayDocument {
  schema_version?: number;
  enabled?: boolean;
  rules?: { prepend?: string[]; append_before_match?: string[] };
  proxies?: { add?: Proxy[]; replace?: unknown[] };
  proxy_providers?: { add?: Record<string, unknown>; replace?: Record<string, unknown> };
  rule_providers?: { add?: Record<string, unknown>; replace?: Record<string, unknown> };
  proxy_groups?: { add?: unknown[]; replace?: unknown[]; patch?: unknown[] };
  dns?: { merge?: Record<string, unknown>; append?: Record<string, unknown> };
  [key: string]: unknown;
}

export interface OverlayRecord {
  revision: string;
  yaml: string;
  document: OverlayDocument;
  desired?: boolean;
  applied?: boolean;
  validation?: string;
}

export interface CustomDNSDocument {
  schema_version?: number;
  enabled: boolean;
  yaml: string;
}

export interface CustomDNSRecord {
  revision: string;
  document: CustomDNSDocument;
  desired?: boolean;
  applied?: boolean;
  hosts?: number;
  policies?: number;
}

// Everything outside a card that decides how the card looks.
export interface PageState {
  running: boolean;
  busy: boolean;
  revision: string;
  overlay: OverlayRecord | null;
  customDNS: CustomDNSRecord | null;
  customDNSError: string;
  customDNSDirty: boolean;
}

export const overlayPending = (s: PageState) => s.overlay !== null && !s.overlay.desired;
export const dnsPending = (s: PageState) => s.customDNS !== null && !s.customDNS.desired;
const extrasPending = (s: PageState) => overlayPending(s) || dnsPending(s);

export const inUse = (source: Source) =>
  Boolean(source.applied || source.desired || source.versions?.some((v) => v.applied || v.desired));

export const currentSource = (sources: readonly Source[]) => sources.find((s) => s.applied || s.desired);

export const refreshable = (source: Source) => (source.origin ?? '').startsWith('https://');

export function sourcePill(source: Source, s: PageState): string {
  if ((source.applied || source.desired) && extrasPending(s)) {
    if (overlayPending(s) && dnsPending(s)) return '附加配置与 DNS 待应用';
    return dnsPending(s) ? '自定义 DNS 待应用' : '附加配置待应用';
  }
  if (source.applied) return '运行版本';
  if (source.desired) return s.running ? '待重载' : '下次启动版本';
  if (source.versions?.some((v) => v.applied)) return '新草稿';
  if (source.valid && source.overlay_compatible !== false) return '结构有效';
  return '存在冲突';
}

export function applyLabel(source: Source, s: PageState): string {
  if ((source.applied || source.desired) && extrasPending(s)) {
    if (dnsPending(s)) return s.running ? '应用配置与 DNS 并重载' : '保存配置与 DNS 到下次启动';
    return s.running ? '应用附加配置并重载' : '保存附加配置到下次启动';
  }
  if (source.applied) return '已运行';
  if (source.desired) return s.running ? '应用并重载网关' : '等待下次启动';
  return s.running ? '校验、应用并重载' : '设为下次启动版本';
}

// Why the apply button of a card is off; '' when it is on. Only the unsaved custom DNS case has a
// text of its own: the others are visible on the card already.
export function applyBlocked(source: Source, s: PageState): string | null {
  if (s.busy) return '';
  if (s.customDNSDirty) return '请先保存自定义 DNS 草稿，再应用配置。';
  if (s.customDNSError || s.customDNS === null || !s.revision) return '';
  if (!source.valid || source.overlay_compatible === false) return '';
  if (source.applied && !extrasPending(s)) return '';
  if (source.desired && !s.running && !extrasPending(s)) return '';
  return null;
}

export function deleteBlocked(source: Source, s: PageState): string | null {
  if (s.busy || !s.revision) return '';
  if (inUse(source)) return '此来源或历史版本正在使用，请先应用其他来源再删除。';
  return null;
}

export function historyText(versions: readonly SourceVersion[] | undefined): string {
  return (versions ?? [])
    .slice(-3)
    .map((v) => {
      const mark = v.applied ? ` (${translate('运行')})` : v.desired ? ` (${translate('待应用')})` : '';
      return v.digest.slice(0, 8) + mark;
    })
    .join(' · ');
}

const signed = (n: number) => (n > 0 ? `+${n}` : String(n));

export function diffText(source: Source): string | null {
  const diff = source.diff;
  if (!diff?.previous_digest || diff.previous_digest === source.digest) return null;
  const count = (list?: string[]) => list?.length ?? 0;
  return `proxy +${count(diff.proxies_added)}/-${count(diff.proxies_removed)} · group +${count(diff.groups_added)}/-${count(diff.groups_removed)} · rules ${signed(diff.rule_count_delta ?? 0)}`;
}

export function applyDialogTitle(s: PageState): string {
  if (!s.running) return '设为下次启动版本？';
  if (s.customDNS?.document.enabled || dnsPending(s)) return '应用来源、附加配置与自定义 DNS 并重载网关？';
  if (s.overlay?.document.enabled) return '应用来源与附加配置并重载网关？';
  return '应用订阅并重载网关？';
}

export const isYAMLFileName = (name: string) => /\.ya?ml$/i.test(name);

// The global overlay

export function expertOperationCount(doc: OverlayDocument): number {
  const length = (list?: unknown[]) => (Array.isArray(list) ? list.length : 0);
  const keys = (map?: Record<string, unknown>) => (map && typeof map === 'object' ? Object.keys(map).length : 0);
  return (
    length(doc.rules?.append_before_match) +
    length(doc.proxies?.replace) +
    length(doc.proxy_groups?.add) +
    length(doc.proxy_groups?.replace) +
    length(doc.proxy_groups?.patch) +
    keys(doc.proxy_providers?.add) +
    keys(doc.proxy_providers?.replace) +
    keys(doc.rule_providers?.add) +
    keys(doc.rule_providers?.replace) +
    keys(doc.dns?.merge) +
    keys(doc.dns?.append)
  );
}

export function overlayStatus(record: OverlayRecord): string {
  if (!record.document.enabled) return '未启用';
  if (!record.desired) return '草稿待应用';
  return record.applied ? '运行中' : '下次启动生效';
}

// One rule per line: trimmed, blank lines dropped, repeats dropped keeping the first.
export function normalizeRuleLines(text: string): string[] {
  return [...new Set(text.split(/\r?\n/).map((line) => line.trim()).filter(Boolean))];
}

export interface ManualProxyForm {
  name: string;
  type: 'http' | 'socks5';
  server: string;
  port: string;
  username: string;
  password: string;
}

// The proxy the manual form describes, or null while it is incomplete.
export function manualProxy(form: ManualProxyForm): Proxy | null {
  const name = form.name.trim();
  const server = form.server.trim();
  const port = parsePort(form.port);
  if (!name || !server || port === undefined) return null;
  const proxy: Proxy = { name, type: form.type, server, port };
  if (form.username.trim()) proxy.username = form.username.trim();
  if (form.password) proxy.password = form.password;
  if (form.type === 'socks5') proxy.udp = true;
  return proxy;
}

// The reason a batch of new proxies cannot join the list, or null.
export function proxyNameConflict(existing: readonly Proxy[], added: readonly Proxy[]): string | null {
  const taken = new Set(existing.map((p) => String(p.name ?? '')));
  const seen = new Set<string>();
  for (const proxy of added) {
    const name = String(proxy.name ?? '');
    if (taken.has(name)) return translate('节点名称 {{name}} 已存在。', { name });
    if (seen.has(name)) return translate('分享链接中包含重复节点名称 {{name}}。', { name });
    seen.add(name);
  }
  return null;
}

export function proxySummary(proxy: Proxy): string {
  const name = typeof proxy.name === 'string' && proxy.name ? proxy.name : translate('未命名');
  const type = typeof proxy.type === 'string' && proxy.type ? proxy.type : 'resource';
  const server = typeof proxy.server === 'string' && proxy.server ? ` · ${proxy.server}:${String(proxy.port ?? '')}` : '';
  return `${name} · ${type}${server}`;
}

// Custom DNS

export const importFileLimit = 2 * 1024 * 1024;

function readBytes(file: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsArrayBuffer(file);
  });
}

// The text of an imported file, or the reason it is refused; the size is checked before anything
// is read, so a large file costs nothing.
export async function readImportFile(file: Blob): Promise<{ text: string } | { error: string }> {
  if (file.size > importFileLimit) return { error: translate('文件不能超过 2 MiB。') };
  const bytes = await readBytes(file);
  try {
    return { text: new TextDecoder('utf-8', { fatal: true }).decode(bytes) };
  } catch {
    return { error: translate('文件必须使用 UTF-8 编码。') };
  }
}

export function customDNSPill(record: CustomDNSRecord | null, loadError: string, dirty: boolean, gateway: string): string {
  if (loadError) return '状态未知';
  if (dirty) return '有未保存的修改';
  if (!record) return '正在加载…';
  return customDNSState(record, gateway);
}

// Whether the page can apply the custom DNS draft through the current source's apply dialog.
export function pageOffersDNSApply(sources: readonly Source[], s: PageState): boolean {
  const current = currentSource(sources);
  if (!current || !s.customDNS) return false;
  return dnsPending(s) || (s.customDNS.document.enabled && s.running && Boolean(current.desired) && !current.applied);
}

export const sameDocument = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

// Verdicts the control service writes in Chinese and the editors translate as they arrive; named here
// so the English table keeps an entry for each.
export const serviceVerdicts = [
  '附加配置结构有效；每个来源会单独检查名称冲突和引用。',
  '结构组合通过；实际应用前仍会运行 mihomo 引擎校验。',
] as const;
