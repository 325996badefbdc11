import { beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage, resetLanguageStateForTest } from '../i18n';
import { clientCheckReady, escapes, nextStep, routerLink, timeline } from './takeover';

beforeEach(() => {
  resetLanguageStateForTest();
  applyLanguage('zh-Hans');
});

describe('step button by recovery stage', () => {
  it.each([
    ['idle', '保存网络快照与离线恢复卡', 'prepareRecovery'],
    ['complete', '保存网络快照与离线恢复卡', 'prepareRecovery'],
    ['complete_static', '保存网络快照与离线恢复卡', 'prepareRecovery'],
    ['prepared', '将 Mac 切换为固定 IPv4', 'applyStatic'],
    ['mac_static', '已关闭路由器 DHCP，执行 OFFER 探测', 'probeDHCP'],
    ['router_dhcp_disabled_confirmed', '启动 Nimbrel', 'start'],
    ['gateway_active', '停止 Nimbrel', 'stop'],
    ['client_validated', '停止 Nimbrel', 'stop'],
    ['client_validation_skipped', '停止 Nimbrel', 'stop'],
    ['gateway_stopped_waiting_router_dhcp', '路由器 DHCP 已恢复，执行 OFFER 探测', 'confirmRouterRestored'],
    ['router_dhcp_restored', '将 Mac 恢复为自动 DHCP', 'restoreMacDHCP'],
  ])('%s', (stage, label, call) => {
    const step = nextStep(stage, false, false, 0);
    expect([step.label, step.call, step.disabled]).toEqual([label, call, false]);
  });

  it('shows an unknown stage by its name and offers no call', () => {
    expect(nextStep('future_stage', false, false, 0)).toEqual({ label: 'future_stage', call: null, disabled: true });
  });

  // Blockers of the current network stop every step before the gateway runs, never the way back.
  it.each([
    ['idle', 1, true],
    ['prepared', 1, true],
    ['mac_static', 2, true],
    ['router_dhcp_disabled_confirmed', 1, true],
    ['gateway_active', 3, false],
    ['gateway_stopped_waiting_router_dhcp', 1, false],
    ['router_dhcp_restored', 1, false],
  ])('blockers at %s: disabled %s', (stage, blockers, disabled) => {
    expect(nextStep(stage, false, false, blockers).disabled).toBe(disabled);
  });

  it('is disabled while busy or with unsaved changes', () => {
    expect(nextStep('prepared', true, false, 0).disabled).toBe(true);
    expect(nextStep('prepared', false, true, 0).disabled).toBe(true);
  });
});

describe('timeline', () => {
  const marks = (stage: string) => timeline(stage).map((s) => `${s.stage}:${s.state}`);

  it('marks steps before the current one done', () => {
    expect(marks('mac_static')).toEqual([
      'prepared:done', 'mac_static:current', 'router_dhcp_disabled_confirmed:todo', 'gateway_active:todo',
      'gateway_stopped_waiting_router_dhcp:todo', 'router_dhcp_restored:todo', 'complete:todo',
    ]);
  });

  it.each(['gateway_active', 'client_validated', 'client_validation_skipped'])('shows %s as the running step', (stage) => {
    expect(timeline(stage).find((s) => s.state === 'current')?.stage).toBe('gateway_active');
  });

  it('ends in the static finish when that is where the flow stopped', () => {
    const steps = timeline('complete_static');
    expect(steps[steps.length - 1]).toMatchObject({ stage: 'complete_static', state: 'current', label: '流程已结束，Mac 保持静态 IPv4' });
    expect(steps.slice(0, -1).every((s) => s.state === 'done')).toBe(true);
  });

  it('has nothing done before the first step', () => {
    expect(timeline('idle').every((s) => s.state === 'todo')).toBe(true);
    expect(timeline('idle').map((s) => s.number)).toEqual([1, 2, 3, 4, 5, 6, 7]);
  });
});

describe('escapes', () => {
  it.each([
    ['idle', []],
    ['prepared', ['discardRecovery']],
    ['mac_static', ['abandonTakeover']],
    ['router_dhcp_disabled_confirmed', ['abandonTakeover']],
    ['gateway_active', []],
    ['gateway_stopped_waiting_router_dhcp', ['finishRecoveryManually', 'finishRecoveryKeepingStatic']],
    ['router_dhcp_restored', ['finishRecoveryKeepingStatic']],
    ['complete', []],
  ])('at %s', (stage, calls) => {
    expect(escapes(stage).map((e) => e.call)).toEqual(calls);
  });

  it('asks before destroying the saved recovery data', () => {
    expect(escapes('prepared')[0]).toMatchObject({ label: '放弃恢复并销毁资料', confirm: expect.stringContaining('永久销毁') });
  });
});

describe('router link', () => {
  it.each([
    ['192.168.1.1', 'http://192.168.1.1/'],
    [' 10.0.0.1 ', 'http://10.0.0.1/'],
    ['router.lan', null],
    ['192.168.1.256', null],
    ['javascript:alert(1)', null],
    ['', null],
    [undefined, null],
  ])('%s', (address, link) => {
    expect(routerLink(address)).toBe(link);
  });
});

describe('client check', () => {
  const check = { address: '192.168.1.100', confirmed: true, ipv6Acknowledged: false };
  it.each([
    ['a dotted address with the confirmation', check, false, true],
    ['an address out of range', { ...check, address: '192.168.1.300' }, false, false],
    ['a host name', { ...check, address: 'phone.lan' }, false, false],
    ['without the confirmation', { ...check, confirmed: false }, false, false],
    ['an IPv6 default route not acknowledged', check, true, false],
    ['an IPv6 default route acknowledged', { ...check, ipv6Acknowledged: true }, true, true],
    ['spaces around the address', { ...check, address: ' 192.168.1.100 ' }, false, true],
  ])('%s', (_, value, ipv6Default, ready) => {
    expect(clientCheckReady(value, ipv6Default)).toBe(ready);
  });
});
