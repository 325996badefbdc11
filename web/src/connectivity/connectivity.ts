// The connectivity page's judgement of probe results: what a target shows, whether its route
// matches the chosen baseline, and the medians of a category and of the whole run.
import { translate } from '../i18n';

export interface ConnectivityTarget {
  id: string;
  name: string;
  url: string;
  symbol?: string;
  category: string;
  expected_route?: string;
}

export interface ConnectivitySample {
  status?: string;
  delay_ms?: number;
  error?: string;
}

export interface ConnectivityResult {
  target_id: string;
  status?: string;
  median_ms?: number;
  grade?: string;
  route?: string;
  route_match?: boolean;
  chain?: string[] | null;
  rule?: string;
  rule_payload?: string;
  http_status?: number;
  tested_at?: string;
  samples?: ConnectivitySample[] | null;
}

export type Baseline = 'split' | 'observe';
export const baselineStorageKey = 'nimbrel-connectivity-baseline';

export function readBaseline(): Baseline {
  try {
    return window.localStorage.getItem(baselineStorageKey) === 'observe' ? 'observe' : 'split';
  } catch {
    return 'split';
  }
}

export function storeBaseline(baseline: Baseline): void {
  try {
    window.localStorage.setItem(baselineStorageKey, baseline);
  } catch {
    // Storage may be refused; the choice then lasts for this page only.
  }
}

export const categories = [
  { id: 'china', label: '国内直连', short: 'CN' },
  { id: 'global', label: '全球服务', short: 'GL' },
  { id: 'ai', label: 'AI 服务', short: 'AI' },
  { id: 'developer', label: '开发者服务', short: 'DEV' },
] as const;

export function resultValue(result: ConnectivityResult | undefined, testing: boolean): string {
  if (testing) return translate('检测中…');
  if (!result) return translate('未检测');
  const median = result.median_ms ?? 0;
  switch (result.status) {
    case 'reachable': return median > 0 ? `${median} ms` : translate('可达');
    case 'degraded': return median > 0 ? translate('{{value}} ms · 波动', { value: median }) : translate('部分可达');
    case 'timeout': return translate('超时');
    case 'dns_error': return translate('DNS 失败');
    case 'tls_error': return translate('TLS 失败');
    default: return translate('连接失败');
  }
}

export const toneOf = (result: ConnectivityResult | undefined) => (result?.grade ?? '').replace(/_/g, '-');

const bars: Record<string, number> = { excellent: 8, good: 6, slow: 3, 'very-slow': 1 };
export function meterBars(result: ConnectivityResult | undefined, testing: boolean): number {
  if (testing) return 4;
  return bars[toneOf(result)] ?? 0;
}

const routeNames: Record<string, string> = { direct: '直连', proxy: '代理', reject: '拒绝', unknown: '未知' };
export function actualRoute(result: ConnectivityResult | undefined): string {
  const chain = result?.chain ?? [];
  if (chain.length > 0) return chain.join(' → ');
  if (result?.route) return translate(routeNames[result.route] ?? result.route);
  return translate('未采集');
}

export function expectedRoute(target: ConnectivityTarget, baseline: Baseline): string {
  if (baseline === 'observe' || !target.expected_route || target.expected_route === 'any') return translate('仅观察');
  return translate(routeNames[target.expected_route] ?? target.expected_route);
}

// Under the observe baseline nothing is ever out of place.
export function routeMismatch(target: ConnectivityTarget, result: ConnectivityResult | undefined, baseline: Baseline): boolean {
  if (baseline === 'observe' || !result) return false;
  const expected = target.expected_route;
  if (!expected || expected === 'any') return false;
  const actual = result.route;
  if (!actual || actual === 'unknown') return false;
  return actual !== expected;
}

// The middle of the sorted non-zero medians; the upper middle for an even count.
export function medianOf(values: readonly (number | undefined)[]): number | undefined {
  const sorted = values.filter((v): v is number => typeof v === 'number' && v > 0).sort((a, b) => a - b);
  if (sorted.length === 0) return undefined;
  return sorted[Math.floor(sorted.length / 2)];
}

export const isReachable = (r: ConnectivityResult | undefined) => r?.status === 'reachable' || r?.status === 'degraded';

export function categorySummary(targets: readonly ConnectivityTarget[], results: ReadonlyMap<string, ConnectivityResult>): string {
  const own = targets.map((t) => results.get(t.id));
  const reachable = own.filter(isReachable).length;
  const median = medianOf(own.map((r) => r?.median_ms));
  return translate('可达 {{reachable}}/{{total}}{{median}}', {
    reachable,
    total: targets.length,
    median: median === undefined ? '' : translate(' · 中位 {{value}} ms', { value: median }),
  });
}

export function headline(targets: readonly ConnectivityTarget[], results: ReadonlyMap<string, ConnectivityResult>, baseline: Baseline): string {
  if (results.size === 0) return translate('等待首次检测');
  const attention = baseline === 'split' ? [...results.values()].filter((r) => r.route_match === false).length : 0;
  void targets;
  return attention > 0 ? translate('{{count}} 项路径需要关注', { count: attention }) : translate('当前分流符合所选基线');
}

export interface ProbeOverview {
  status?: { gateway?: string; mihomo?: string; mihomo_error?: string; tun_error?: string };
  warnings?: string[];
}

// The core refuses connections: probing would only measure that.
export function coreRefusing(overview: ProbeOverview | null): boolean {
  const refused = (s: string | undefined) => (s ?? '').includes('connection refused');
  if (refused(overview?.status?.mihomo_error) || refused(overview?.status?.tun_error)) return true;
  return (overview?.warnings ?? []).some((w) =>
    (w.startsWith('mihomo policies unavailable:') || w.startsWith('mihomo providers unavailable:') || w.startsWith('mihomo TUN:')) && refused(w));
}

export function canProbe(overview: ProbeOverview | null): boolean {
  return overview?.status?.gateway === 'running'
    && (overview.status.mihomo ?? '').startsWith('running')
    && !coreRefusing(overview);
}
