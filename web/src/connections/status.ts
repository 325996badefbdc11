// Every state word of the control API as the user reads it, and the number formats shared by the
// main window and the tray. Texts are Chinese sources passed through translate.
import { translate } from '../i18n';

const stateLabels: Record<string, string> = {
  running: '正在运行',
  stopped: '已停止',
  starting: '正在启动',
  reloading: '正在应用配置',
  stopping: '正在停止',
  recovering: '正在恢复代理引擎',
  rolling_back: '正在回滚网络改动',
  changing: '正在更新网关',
  degraded: '运行异常',
  recovery: '待恢复网络',
  interrupted: '重启后待清理',
  unknown: '状态暂不可用',
  connecting: '正在连接…',
  unreachable: '无法连接后台服务',
};

const own = (table: Record<string, string>, key: unknown): string | undefined =>
  typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : undefined;

export function stateLabel(state: unknown): string {
  return translate(own(stateLabels, state) ?? stateLabels.unknown);
}

const transitional = new Set(['starting', 'reloading', 'stopping', 'recovering', 'rolling_back', 'changing']);
export function isTransitional(state: unknown): boolean {
  return typeof state === 'string' && transitional.has(state);
}

const reasonTexts: Record<string, string> = {
  dns_stopped: 'DHCP / DNS 服务已停止',
  mihomo_stopped: '代理引擎已停止',
  tun_failed: 'TUN 未就绪',
  ipv6_failed: '下游 IPv6 数据面异常',
  pf_unloaded: '网关防火墙规则未加载',
  forwarding_disabled: 'IPv4 转发未启用',
  takeover_failed: '网关接管未就绪，请查看网络设置',
  runtime_interrupted: '系统重启中断了网关，请先清理遗留状态',
  status_unavailable: '暂时无法确认运行状态，正在重新查询',
  status_refreshing: '操作状态已变化，正在重新确认',
  operation_unconfirmed: '操作结果尚未确认，请查看全局进度或诊断',
  external_operation: '另一网关操作正在执行，完成后会自动更新',
};

const recoveryStages: Record<string, string> = {
  prepared: '恢复资料已准备',
  mac_static: 'Mac 已使用固定 IPv4',
  router_dhcp_disabled_confirmed: '路由器 DHCP 已关闭',
  gateway_active: 'Nimbrel 已接管',
  client_validated: '客户端 DHCP、DNS 与 TUN 已验收',
  client_validation_skipped: '客户端验收已跳过',
  gateway_stopped_waiting_router_dhcp: '已停止，等待恢复路由器 DHCP',
  router_dhcp_restored: '路由器 DHCP 已恢复',
  complete: 'Mac 与客户端已恢复自动获取',
  complete_static: '流程已结束，Mac 保持静态 IPv4',
  idle: '尚未开始',
};

export function recoveryStageLabel(stage: unknown): string {
  const label = own(recoveryStages, stage);
  return label ? translate(label) : typeof stage === 'string' ? stage : '';
}

const settledStages = new Set(['idle', 'prepared', 'gateway_active', 'client_validated', 'client_validation_skipped', 'complete', 'complete_static']);
export function recoveryNeedsAttention(stage: unknown): boolean {
  return !(typeof stage === 'string' && settledStages.has(stage));
}

const ipv6States: Record<string, string> = {
  ready: '正在接管',
  ready_recorded: '正在接管（按记录，未能复核）',
  waiting: '等待上游 IPv6',
  stopped: '已停止',
  disabled: '已关闭',
  failed: '运行异常',
  interrupted: '重启后待清理',
};
export function ipv6StateLabel(state: unknown): string {
  return translate(own(ipv6States, state) ?? '未知');
}

const phases: Record<string, string> = {
  submitting: '正在提交操作',
  waiting_helper: '等待网关服务响应',
  checking_runtime: '检查当前运行状态',
  validating_network: '检查网络接口与启动条件',
  checking_reservations: '检查设备固定地址冲突',
  preparing_config: '生成候选运行配置',
  validating_config: '校验 Mihomo 配置',
  validating_device_policy: '校验设备身份与路由规则',
  saving_config: '保存已校验的配置',
  saving_runtime: '保存网络恢复快照',
  enabling_forwarding: '启用网关转发',
  starting_mihomo: '启动 Mihomo 并等待就绪',
  starting_ipv6: '启动下游 IPv6 数据面',
  starting_dns: '启动 DHCP / DNS 服务',
  applying_firewall: '应用网关防火墙规则',
  enabling_system_proxy: '启用本机系统代理协同',
  enabling_system_dns: '接管 Mac 系统 DNS',
  initiating_tailscale: '发起 Tailscale 预热',
  restoring_system_proxy: '恢复原有系统代理设置',
  restoring_system_dns: '恢复 Mac 系统 DNS',
  stopping_dns: '停止 DHCP / DNS 服务',
  stopping_ipv6: '撤销下游 IPv6 接管',
  stopping_mihomo: '停止 Mihomo 进程',
  restoring_network: '恢复防火墙与转发设置',
  clearing_runtime: '清理本次运行状态',
  rolling_back: '操作未完成，正在回滚网络改动',
  restoring_config: '恢复之前的配置与网关',
  probing_dhcp: '正在探测 DHCP OFFER',
};
export function phaseLabel(phase: unknown): string {
  return translate(own(phases, phase) ?? '正在执行操作');
}

export interface Presentation {
  state?: string;
  reason?: string;
  phase?: string;
  operation_id?: string;
  busy?: boolean;
  config_pending?: boolean;
  diagnosis_warning?: boolean;
}

export function displayState(presentation: Presentation | null | undefined, gateway: unknown, runtimeState: unknown): string {
  if (presentation) return presentation.state ?? 'unknown';
  if (runtimeState === 'interrupted') return 'interrupted';
  if (gateway === 'running' || gateway === 'stopped' || gateway === 'degraded') return gateway;
  return 'unknown';
}

const operationStates: Record<string, string> = {
  start: 'starting',
  stop: 'stopping',
  reload: 'reloading',
  'restart-mihomo': 'recovering',
  'apply-profile': 'changing',
  'apply-tailscale': 'changing',
};

// The service says "confirming again" when its reading raced with a change of the running
// operations, which is exactly when this window submitted one. While that operation is still running
// here, its own state is the one to show: the progress card and the page beside it say so too.
export function settledPresentation(
  presentation: Presentation | null | undefined,
  operations: ReadonlyArray<{ id: string; kind: string; state: string; phase?: string }>,
): Presentation | null | undefined {
  if (presentation?.state !== 'unknown' || presentation.reason !== 'status_refreshing' || !presentation.operation_id) return presentation;
  const op = operations.find((o) => o.id === presentation.operation_id && o.state === 'running');
  const state = op && own(operationStates, op.kind);
  if (!state) return presentation;
  const phase = presentation.phase ?? op.phase;
  const { reason: _reason, ...rest } = presentation;
  return { ...rest, state: phase === 'rolling_back' || phase === 'restoring_config' ? 'rolling_back' : state, phase };
}

export function statusDetail(presentation: Presentation | null | undefined, configPendingFallback: boolean, gateway: unknown): string {
  const state = presentation?.state;
  if (presentation && isTransitional(state) && presentation.phase) return phaseLabel(presentation.phase);
  if (presentation && state === 'recovery') return recoveryStageLabel(presentation.reason);
  const reason = own(reasonTexts, presentation?.reason);
  if (reason) return translate(reason);
  const pending = presentation?.config_pending ?? configPendingFallback;
  if (pending) return translate(gateway === 'stopped' ? '配置将在下次启动时应用' : '有配置待应用，当前仍使用原配置');
  if (presentation?.diagnosis_warning) return translate('上次诊断有待检查项');
  return '';
}

export function gatewayShortLabel(gateway: unknown, runtimeState: unknown): string {
  if (runtimeState === 'interrupted') return translate('重启后待清理');
  if (gateway === 'running') return translate('正在运行');
  if (gateway === 'degraded') return translate('运行异常');
  if (gateway === 'stopped') return translate('已停止');
  return translate('无法连接');
}

// One written form of a hardware address wherever it is shown or stored: the Mac's neighbour table
// drops leading zeros ("62:ed:ff:1:a:3") and other sources use dashes or capitals, which would show
// the same device three ways and keep a registered address from matching its lease. Text that is no
// six-byte address is only trimmed and lower-cased.
export function canonicalMAC(mac: unknown): string {
  if (typeof mac !== 'string') return '';
  const text = mac.trim().toLowerCase();
  const parts = text.split(/[:-]/);
  if (parts.length !== 6 || !parts.every((p) => /^[0-9a-f]{1,2}$/.test(p))) return text;
  return parts.map((p) => p.padStart(2, '0')).join(':');
}

function formatNumber(n: number, base: number, units: readonly string[]): string {
  if (!Number.isFinite(n) || n <= 0) return `0 ${units[0]}`;
  // A fraction of the smallest unit (the half-way mark of an idle chart's axis) stays in that unit.
  const index = Math.max(0, Math.min(Math.floor(Math.log(n) / Math.log(base)), units.length - 1));
  const value = n / base ** index;
  const decimals = value < 1 ? 1 : value >= 100 || index === 0 ? 0 : value >= 10 ? 1 : 2;
  let text = value.toFixed(decimals);
  if (text.endsWith('.00')) text = text.slice(0, -3);
  else if (text.endsWith('.0')) text = text.slice(0, -2);
  else if (/\.\d0$/.test(text)) text = text.slice(0, -1);
  return `${text} ${units[index]}`;
}

export function formatBytes(n: number): string {
  return formatNumber(n, 1024, ['B', 'KB', 'MB', 'GB', 'TB']);
}

export function formatRate(n: number): string {
  return `${formatNumber(n, 1000, ['B', 'kB', 'MB', 'GB', 'TB'])}/s`;
}

export function niceAxisMax(values: readonly number[]): number {
  const finite = values.filter((v) => Number.isFinite(v));
  const largest = Math.max(1, ...finite);
  const power = 10 ** Math.floor(Math.log10(largest));
  for (const step of [1, 2, 5, 10]) if (step * power >= largest) return step * power;
  return 10 * power;
}

export function trendPaths(values: readonly number[], max: number, top: number, bottom: number): { line: string; area: string } {
  const series = values.length === 1 ? [0, values[0]] : [...values];
  if (series.length === 0) return { line: '', area: '' };
  const scale = Math.max(max, 1);
  const clampY = (y: number) => Math.min(bottom, Math.max(top, y));
  const points = series.map((v, i) => ({
    x: series.length === 1 ? 0 : (i / (series.length - 1)) * 100,
    y: bottom - (Math.max(v, 0) / scale) * (bottom - top),
  }));
  const f = (n: number) => n.toFixed(2);
  let line = `M ${f(points[0].x)} ${f(points[0].y)}`;
  for (let i = 0; i < points.length - 1; i++) {
    const previous = points[Math.max(i - 1, 0)];
    const current = points[i];
    const next = points[i + 1];
    const after = points[Math.min(i + 2, points.length - 1)];
    const c1x = current.x + (next.x - previous.x) / 6;
    const c1y = clampY(current.y + (next.y - previous.y) / 6);
    const c2x = next.x - (after.x - current.x) / 6;
    const c2y = clampY(next.y - (after.y - current.y) / 6);
    line += ` C ${f(c1x)} ${f(c1y)} ${f(c2x)} ${f(c2y)} ${f(next.x)} ${f(next.y)}`;
  }
  const last = points[points.length - 1];
  const area = `${line} L ${f(last.x)} ${f(bottom)} L ${f(points[0].x)} ${f(bottom)} Z`;
  return { line, area };
}
