import { afterEach, describe, expect, test } from 'vitest';
import {
  actualRoute,
  canProbe,
  categorySummary,
  headline,
  medianOf,
  meterBars,
  readBaseline,
  resultValue,
  routeMismatch,
  storeBaseline,
  type ConnectivityResult,
  type ConnectivityTarget,
} from './connectivity';

// A recorded catalogue and test answer.
const targets: ConnectivityTarget[] = [
  { id: 'baidu', name: 'Baidu', url: 'https://www.baidu.com/', category: 'china', expected_route: 'direct' },
  { id: 'github', name: 'GitHub', url: 'https://github.com/', category: 'developer', expected_route: 'proxy' },
  { id: 'openai', name: 'OpenAI', url: 'https://api.openai.com/', category: 'ai', expected_route: 'proxy' },
  { id: 'cloudflare', name: 'Cloudflare', url: 'https://1.1.1.1/', category: 'global', expected_route: 'any' },
];
const results: ConnectivityResult[] = [
  { target_id: 'baidu', status: 'reachable', median_ms: 10, grade: 'excellent', route: 'proxy', route_match: false, chain: ['Proxy', 'HK-1'] },
  { target_id: 'github', status: 'degraded', median_ms: 30, grade: 'very_slow', route: 'proxy', route_match: true },
  { target_id: 'openai', status: 'tls_error', median_ms: 0, route: 'unknown' },
  { target_id: 'cloudflare', status: 'reachable', median_ms: 20, grade: 'good', route: 'direct', route_match: true },
];
const byID = new Map(results.map((r) => [r.target_id, r]));

describe('target card', () => {
  test.each([
    [{ target_id: 'x', status: 'reachable', median_ms: 12 }, false, '12 ms', 0],
    [{ target_id: 'x', status: 'reachable', median_ms: 0, grade: 'excellent' }, false, '可达', 8],
    [{ target_id: 'x', status: 'degraded', median_ms: 30, grade: 'very_slow' }, false, '30 ms · 波动', 1],
    [{ target_id: 'x', status: 'degraded', grade: 'slow' }, false, '部分可达', 3],
    [{ target_id: 'x', status: 'timeout' }, false, '超时', 0],
    [{ target_id: 'x', status: 'dns_error' }, false, 'DNS 失败', 0],
    [{ target_id: 'x', status: 'tls_error' }, false, 'TLS 失败', 0],
    [{ target_id: 'x', status: 'refused' }, false, '连接失败', 0],
    [{ target_id: 'x', status: 'reachable', grade: 'good', median_ms: 5 }, true, '检测中…', 4],
    [undefined, false, '未检测', 0],
  ])('%o (testing %s) shows %s with %i bars', (result, testing, value, bars) => {
    expect(resultValue(result, testing)).toBe(value);
    expect(meterBars(result, testing)).toBe(bars);
  });

  test.each([
    [byID.get('baidu'), 'Proxy → HK-1'],
    [byID.get('github'), '代理'],
    [{ target_id: 'x' }, '未采集'],
  ])('actual route %#: %s', (result, text) => {
    expect(actualRoute(result)).toBe(text);
  });
});

describe('baseline', () => {
  test.each([
    ['split', 'baidu', true],
    ['split', 'github', false],
    // Unknown routes and targets that expect any route are never out of place.
    ['split', 'openai', false],
    ['split', 'cloudflare', false],
    ['observe', 'baidu', false],
  ] as const)('%s: %s mismatching = %s', (baseline, id, mismatch) => {
    expect(routeMismatch(targets.find((t) => t.id === id)!, byID.get(id), baseline)).toBe(mismatch);
  });

  test('the headline counts mismatches only under the split baseline', () => {
    expect(headline(targets, new Map(), 'split')).toBe('等待首次检测');
    expect(headline(targets, byID, 'split')).toBe('1 项路径需要关注');
    expect(headline(targets, byID, 'observe')).toBe('当前分流符合所选基线');
  });

  afterEach(() => window.localStorage.clear());
  test('the choice survives a reload of the page', () => {
    expect(readBaseline()).toBe('split');
    storeBaseline('observe');
    expect(window.localStorage.getItem('nimbrel-connectivity-baseline')).toBe('observe');
    expect(readBaseline()).toBe('observe');
  });
});

describe('medians', () => {
  test.each([
    [[10, 30, 20], 20],
    [[10, 30], 30],
    [[0, undefined, 40], 40],
    [[], undefined],
  ])('%j gives %s', (values, median) => {
    expect(medianOf(values)).toBe(median);
  });

  test('a category summary counts degraded as reachable and adds the median', () => {
    expect(categorySummary(targets, byID)).toBe('可达 3/4 · 中位 20 ms');
    expect(categorySummary(targets.slice(2, 3), byID)).toBe('可达 0/1');
  });
});

describe('probing', () => {
  test.each([
    ['running', { gateway: 'running', mihomo: 'running (pid 42)' }, [], true],
    ['stopped', { gateway: 'stopped', mihomo: 'stopped' }, [], false],
    ['core down', { gateway: 'running', mihomo: 'stopped' }, [], false],
    ['core refusing', { gateway: 'running', mihomo: 'running', mihomo_error: 'dial tcp 127.0.0.1:9090: connection refused' }, [], false],
    ['TUN refusing', { gateway: 'running', mihomo: 'running', tun_error: 'connection refused' }, [], false],
    ['warning refusing', { gateway: 'running', mihomo: 'running' }, ['mihomo providers unavailable: connection refused'], false],
    ['other warning', { gateway: 'running', mihomo: 'running' }, ['mihomo providers unavailable: timeout', 'connection refused elsewhere'], true],
  ])('%s', (_name, status, warnings, allowed) => {
    expect(canProbe({ status, warnings })).toBe(allowed);
  });
});
