import { beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage, loadLanguageTable, resetLanguageStateForTest } from '../i18n';
import {
  canonicalMAC,
  displayState,
  formatBytes,
  formatRate,
  gatewayShortLabel,
  ipv6StateLabel,
  isTransitional,
  niceAxisMax,
  phaseLabel,
  recoveryNeedsAttention,
  recoveryStageLabel,
  settledPresentation,
  stateLabel,
  statusDetail,
  trendPaths,
} from './status';

beforeEach(() => {
  resetLanguageStateForTest();
  applyLanguage('zh-Hans');
});

describe('formatBytes and formatRate', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1100, '1.07 KB'],
    [10 * 1024 + 512, '10.5 KB'],
    [10 * 1024, '10 KB'],
    [150 * 1024 * 1024, '150 MB'],
    [5 * 1024 ** 5, '5120 TB'],
  ])('formatBytes(%s) = %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([
    [0, '0 B/s'],
    [0.5, '0.5 B/s'],
    [0.04, '0 B/s'],
    [999, '999 B/s'],
    [1000, '1 kB/s'],
    [1500, '1.5 kB/s'],
    [123456789, '123 MB/s'],
    [12_340_000, '12.3 MB/s'],
    [2.5e12, '2.5 TB/s'],
    [5e15, '5000 TB/s'],
  ])('formatRate(%s) = %s', (n, text) => {
    expect(formatRate(n)).toBe(text);
  });
});

describe('canonicalMAC', () => {
  it.each([
    ['62:ed:ff:1:a:3', '62:ed:ff:01:0a:03'],
    [' AA-BB-CC-DD-EE-FF ', 'aa:bb:cc:dd:ee:ff'],
    ['aa:bb:cc', 'aa:bb:cc'],
    ['aa:bb:cc:dd:ee:fff', 'aa:bb:cc:dd:ee:fff'],
    ['', ''],
    [undefined, ''],
  ])('%s is written %s', (mac, text) => {
    expect(canonicalMAC(mac)).toBe(text);
  });
});

describe('niceAxisMax', () => {
  it.each([
    [[0.3], 1],
    [[], 1],
    [[1234], 2000],
    [[5000], 5000],
    [[5001, 10], 10000],
    [[Number.NaN, Number.POSITIVE_INFINITY, 150], 200],
    [[100], 100],
  ])('niceAxisMax(%j) = %s', (values, max) => {
    expect(niceAxisMax(values)).toBe(max);
  });
});

describe('trendPaths', () => {
  it('draws a single value as a rise from zero', () => {
    const { line, area } = trendPaths([50], 100, 0, 100);
    expect(line).toBe('M 0.00 100.00 C 16.67 91.67 83.33 58.33 100.00 50.00');
    expect(area).toBe(`${line} L 100.00 100.00 L 0.00 100.00 Z`);
  });

  it('clamps control points and negative values inside the chart', () => {
    const { line } = trendPaths([0, 100, 0, -20], 100, 10, 90);
    for (const [, y] of line.matchAll(/ (-?\d+\.\d\d)(?= |$)/g)) {
      expect(Number(y)).toBeGreaterThanOrEqual(0);
    }
    const ys = [...line.matchAll(/(?:M|C|,| ) ?(-?\d+\.\d\d) (-?\d+\.\d\d)/g)].map((m) => Number(m[2]));
    for (const y of ys) {
      expect(y).toBeGreaterThanOrEqual(10);
      expect(y).toBeLessThanOrEqual(90);
    }
    expect(line.startsWith('M 0.00 90.00 C')).toBe(true);
    expect(line.endsWith('100.00 90.00')).toBe(true);
  });

  it('treats a maximum below one as one', () => {
    expect(trendPaths([0, 0.5], 0, 0, 100).line.endsWith('100.00 50.00')).toBe(true);
  });
});

describe('state labels', () => {
  it.each([
    ['running', '正在运行', 'Running'],
    ['rolling_back', '正在回滚网络改动', 'Rolling back network changes'],
    ['recovery', '待恢复网络', 'Network recovery required'],
    ['unreachable', '无法连接后台服务', 'Service unreachable'],
    ['connecting', '正在连接…', 'Connecting…'],
    ['something-new', '状态暂不可用', 'Status temporarily unavailable'],
    ['toString', '状态暂不可用', 'Status temporarily unavailable'],
    [undefined, '状态暂不可用', 'Status temporarily unavailable'],
  ])('stateLabel(%s)', async (state, chinese, english) => {
    expect(stateLabel(state)).toBe(chinese);
    await loadLanguageTable('en');
    applyLanguage('en');
    expect(stateLabel(state)).toBe(english);
  });

  it('knows exactly the transitional states', () => {
    const all = ['running', 'stopped', 'starting', 'reloading', 'stopping', 'recovering', 'rolling_back', 'changing', 'degraded', 'recovery'];
    expect(all.filter(isTransitional)).toEqual(['starting', 'reloading', 'stopping', 'recovering', 'rolling_back', 'changing']);
  });

  it.each([
    ['mac_static', 'Mac 已使用固定 IPv4', true],
    ['gateway_stopped_waiting_router_dhcp', '已停止，等待恢复路由器 DHCP', true],
    ['client_validated', '客户端 DHCP、DNS 与 TUN 已验收', false],
    ['complete_static', '流程已结束，Mac 保持静态 IPv4', false],
    ['idle', '尚未开始', false],
    ['future_stage', 'future_stage', true],
  ])('recovery stage %s', (stage, label, attention) => {
    expect(recoveryStageLabel(stage)).toBe(label);
    expect(recoveryNeedsAttention(stage)).toBe(attention);
  });

  it.each([
    ['ready', '正在接管'],
    ['waiting', '等待上游 IPv6'],
    ['interrupted', '重启后待清理'],
    ['', '未知'],
  ])('ipv6StateLabel(%s) = %s', (state, label) => {
    expect(ipv6StateLabel(state)).toBe(label);
  });

  it.each([
    ['starting_dns', '启动 DHCP / DNS 服务'],
    ['probing_dhcp', '正在探测 DHCP OFFER'],
    ['submitting', '正在提交操作'],
    ['', '正在执行操作'],
    [undefined, '正在执行操作'],
    ['constructor', '正在执行操作'],
  ])('phaseLabel(%s) = %s', (phase, label) => {
    expect(phaseLabel(phase)).toBe(label);
  });
});

describe('displayState, statusDetail and gatewayShortLabel', () => {
  it.each([
    [{ state: 'reloading' }, 'stopped', 'ok', 'reloading'],
    [null, 'running', 'interrupted', 'interrupted'],
    [null, 'degraded', 'ok', 'degraded'],
    [null, 'starting', 'ok', 'unknown'],
    [undefined, undefined, undefined, 'unknown'],
  ])('displayState(%j, %s, %s) = %s', (presentation, gateway, runtime, state) => {
    expect(displayState(presentation, gateway, runtime)).toBe(state);
  });

  it.each([
    ['phase of a transitional state', { state: 'reloading', phase: 'starting_dns' }, false, 'running', '启动 DHCP / DNS 服务'],
    ['transitional without phase falls to reason', { state: 'starting', reason: 'external_operation' }, false, 'running', '另一网关操作正在执行，完成后会自动更新'],
    ['recovery stage', { state: 'recovery', reason: 'mac_static' }, false, 'stopped', 'Mac 已使用固定 IPv4'],
    ['reason text', { state: 'degraded', reason: 'tun_failed' }, false, 'degraded', 'TUN 未就绪'],
    ['pending while stopped', { state: 'stopped', config_pending: true }, false, 'stopped', '配置将在下次启动时应用'],
    ['pending while running', { state: 'running', config_pending: true }, false, 'running', '有配置待应用，当前仍使用原配置'],
    ['record without the flag takes the fallback', { state: 'running' }, true, 'running', '有配置待应用，当前仍使用原配置'],
    ['the record\'s false beats the fallback', { state: 'running', config_pending: false }, true, 'running', ''],
    ['diagnosis warning', { state: 'running', diagnosis_warning: true }, false, 'running', '上次诊断有待检查项'],
    ['nothing to say', { state: 'running' }, false, 'running', ''],
    ['no record, drift', null, true, 'stopped', '配置将在下次启动时应用'],
  ])('%s', (_name, presentation, fallback, gateway, text) => {
    expect(statusDetail(presentation, fallback, gateway)).toBe(text);
  });

  it.each([
    ['running', 'interrupted', '重启后待清理'],
    ['running', 'ok', '正在运行'],
    ['degraded', '', '运行异常'],
    ['stopped', '', '已停止'],
    ['', '', '无法连接'],
  ])('gatewayShortLabel(%s, %s) = %s', (gateway, runtime, label) => {
    expect(gatewayShortLabel(gateway, runtime)).toBe(label);
  });
});

describe('settledPresentation', () => {
  const refreshing = { state: 'unknown', reason: 'status_refreshing', phase: 'saving_runtime', operation_id: 'op-1', busy: true };
  const op = (kind: string, state = 'running', id = 'op-1') => ({ id, kind, state });
  it.each([
    ['a start this window runs', refreshing, [op('start')], { state: 'starting', phase: 'saving_runtime', operation_id: 'op-1', busy: true }],
    ['a reload rolling back', { ...refreshing, phase: 'restoring_config' }, [op('reload')], { state: 'rolling_back', phase: 'restoring_config', operation_id: 'op-1', busy: true }],
    ['an operation of another window', refreshing, [op('start', 'running', 'op-2')], refreshing],
    ['an operation that has finished here', refreshing, [op('start', 'succeeded')], refreshing],
    ['a kind without a gateway state', refreshing, [op('save-device-policy')], refreshing],
    ['another reason of the unknown state', { ...refreshing, reason: 'status_unavailable' }, [op('start')], { ...refreshing, reason: 'status_unavailable' }],
  ])('%s', (_name, presentation, operations, shown) => {
    expect(settledPresentation(presentation, operations)).toEqual(shown);
  });
});
