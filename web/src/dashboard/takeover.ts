// The same-Wi-Fi DHCP take-over as the page walks it: the timeline, the one next step the server's
// recovery stage allows, and the permitted ways out. The page never keeps a stage of its own.
import { recoveryStageLabel } from '../connections/status';
import { translate } from '../i18n';

export const runningStages = new Set(['gateway_active', 'client_validated', 'client_validation_skipped']);
const beforeGateway = new Set(['idle', 'complete', 'complete_static', 'prepared', 'mac_static', 'router_dhcp_disabled_confirmed']);

export const isTakeoverRunning = (stage: string) => runningStages.has(stage);

export interface TimelineStep {
  stage: string;
  label: string;
  state: 'done' | 'current' | 'todo';
  number: number;
}

export function timeline(stage: string): TimelineStep[] {
  const last = stage === 'complete_static' ? 'complete_static' : 'complete';
  const order = ['prepared', 'mac_static', 'router_dhcp_disabled_confirmed', 'gateway_active', 'gateway_stopped_waiting_router_dhcp', 'router_dhcp_restored', last];
  const shown = runningStages.has(stage) ? 'gateway_active' : stage;
  const at = order.indexOf(shown);
  return order.map((s, i) => ({
    stage: s,
    label: recoveryStageLabel(s),
    number: i + 1,
    state: at < 0 ? 'todo' : i < at ? 'done' : i === at ? 'current' : 'todo',
  }));
}

export type StepCall = 'prepareRecovery' | 'applyStatic' | 'probeDHCP' | 'start' | 'stop' | 'confirmRouterRestored' | 'restoreMacDHCP';

const steps: Record<string, [string, StepCall]> = {
  idle: ['保存网络快照与离线恢复卡', 'prepareRecovery'],
  complete: ['保存网络快照与离线恢复卡', 'prepareRecovery'],
  complete_static: ['保存网络快照与离线恢复卡', 'prepareRecovery'],
  prepared: ['将 Mac 切换为固定 IPv4', 'applyStatic'],
  mac_static: ['已关闭路由器 DHCP，执行 OFFER 探测', 'probeDHCP'],
  router_dhcp_disabled_confirmed: ['启动 Nimbrel', 'start'],
  gateway_active: ['停止 Nimbrel', 'stop'],
  client_validated: ['停止 Nimbrel', 'stop'],
  client_validation_skipped: ['停止 Nimbrel', 'stop'],
  gateway_stopped_waiting_router_dhcp: ['路由器 DHCP 已恢复，执行 OFFER 探测', 'confirmRouterRestored'],
  router_dhcp_restored: ['将 Mac 恢复为自动 DHCP', 'restoreMacDHCP'],
};

export interface Step {
  label: string;
  call: StepCall | null;
  disabled: boolean;
}

// Blockers of the current network stop every step before the gateway runs; once it runs, the way
// back must stay open whatever the plan says.
export function nextStep(stage: string, busy: boolean, dirty: boolean, blockers: number): Step {
  const known = Object.hasOwn(steps, stage) ? steps[stage] : null;
  const label = known ? translate(known[0]) : recoveryStageLabel(stage);
  return {
    label,
    call: known ? known[1] : null,
    disabled: busy || dirty || !known || (blockers > 0 && beforeGateway.has(stage)),
  };
}

export type EscapeCall = 'discardRecovery' | 'abandonTakeover' | 'finishRecoveryManually' | 'finishRecoveryKeepingStatic';

export interface Escape {
  label: string;
  confirm: string;
  call: EscapeCall;
}

const discard: Escape = {
  label: '放弃恢复并销毁资料',
  confirm: '确定要放弃这次恢复准备吗？这会永久销毁已保存的网络快照与离线恢复卡，并回到未开始状态。',
  call: 'discardRecovery',
};
const abandon: Escape = {
  label: '放弃 DHCP 接管',
  confirm: '放弃本次局域网 DHCP 接管？Nimbrel 会先探测可用 DHCP：若有 OFFER，就把 Mac 恢复为自动 DHCP；若没有，就保留当前固定 IPv4 并结束流程。后一种情况不会确认路由器 DHCP 或其他设备的自动获取能力。',
  call: 'abandonTakeover',
};
const manual: Escape = {
  label: '跳过 OFFER 探测并恢复 Mac 自动 DHCP',
  confirm: '仅在你已经确认路由器 DHCP 重新开启时使用。Nimbrel 将跳过 OFFER 证据并立即把 Mac 恢复为自动 DHCP；如果路由器 DHCP 实际未恢复，Mac 可能断网。仍要继续吗？',
  call: 'finishRecoveryManually',
};
const keepStatic: Escape = {
  label: '保留静态 IP 并结束',
  confirm: 'Nimbrel 将结束恢复流程，但不会探测路由器 DHCP，也不会把 Mac 切回自动 DHCP。请确认当前静态 IPv4、路由器和 DNS 可长期使用；其他客户端需要有效静态配置或另一个 DHCP 服务器。仍要保留静态 IP 并结束吗？',
  call: 'finishRecoveryKeepingStatic',
};

export function escapes(stage: string): Escape[] {
  const list = stage === 'prepared' ? [discard]
    : stage === 'mac_static' || stage === 'router_dhcp_disabled_confirmed' ? [abandon]
      : stage === 'gateway_stopped_waiting_router_dhcp' ? [manual, keepStatic]
        : stage === 'router_dhcp_restored' ? [keepStatic] : [];
  return list.map((e) => ({ ...e, label: translate(e.label), confirm: translate(e.confirm) }));
}

export const dottedIPv4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

// The router's admin page is only linked for a plain IPv4 address; anything else is shown as text.
export function routerLink(address: unknown): string | null {
  return typeof address === 'string' && dottedIPv4.test(address.trim()) ? `http://${address.trim()}/` : null;
}

export interface ClientCheck {
  address: string;
  confirmed: boolean;
  ipv6Acknowledged: boolean;
}

export function clientCheckReady(check: ClientCheck, ipv6Default: boolean): boolean {
  return dottedIPv4.test(check.address.trim()) && check.confirmed && (!ipv6Default || check.ipv6Acknowledged);
}
