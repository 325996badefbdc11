// The same-Wi-Fi DHCP take-over section of the network page: what the network looks like now, the
// saved recovery data with its card, and exactly the next step of the server's recovery record plus
// the permitted ways out. Every action ends by re-reading the overview, which carries the new stage.
import { useEffect, useState } from 'react';
import { recoveryStageLabel } from '../connections/status';
import { callDesktop, isDesktop } from '../desktop';
import { gatewayTopic, type Notify, type Overview } from '../frame/types';
import { translate } from '../i18n';
import { api, type Json } from '../release/api';
import { waitForOperation, type Operation } from '../release/operations';
import {
  clientCheckReady, escapes, isTakeoverRunning, nextStep, routerLink, timeline, type ClientCheck, type EscapeCall, type StepCall,
} from './takeover';

export interface GatewayPlan {
  snapshot?: { network_service?: string; interface?: string; ipv4?: string; router?: string; dns?: string[]; ipv6_default?: boolean };
  protected_ipv4?: string[];
  blockers?: string[];
  warnings?: string[];
}

interface NetworkSnapshot {
  ipv4?: string;
  router?: string;
  dns?: string[];
  network_service?: string;
  interface?: string;
  subnet_mask?: string;
}

interface Props {
  overview: Overview | null;
  plan: GatewayPlan | null;
  dirty: boolean;
  tunIPv6: string;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  refresh: () => Promise<void>;
  reloadPlan: () => Promise<void>;
  notify: Notify;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const stopQuestion = '停止后，已使用 Nimbrel 作为 DHCP、DNS 或默认网关的局域网设备可能立即断网。确定停止吗？';
const dash = (value: unknown) => (typeof value === 'string' && value ? value : '—');

function RouterGuide({ router, service, restore }: { router: string; service: string; restore: boolean }) {
  const link = routerLink(router);
  return (
    <div className="note">
      <strong>{restore ? translate('恢复路由器 DHCP') : translate('关闭路由器 DHCP')}</strong>
      <ol>
        <li>
          {link ? (
            <>
              <a href={link} target="_blank" rel="noreferrer">{link}</a> <small className="nb-muted">{translate('打不开?试试 https 或路由器专属域名')}</small>
            </>
          ) : (
            <>{translate('请打开路由器管理后台')} {router && <code>{router}</code>}</>
          )}
        </li>
        <li>{translate('登录后台 → LAN / 网络设置 → DHCP 服务器')}</li>
        <li>{restore ? translate('重新打开 DHCP → 保存；保留路由器 LAN IP 不变') : translate('关闭 DHCP → 保存；保留路由器 LAN IP 不变')}</li>
        <li>{translate('回到 Nimbrel，点击 OFFER 探测按钮')}</li>
      </ol>
      {!link && (
        <p className="nb-muted">
          {translate('常见的路由器地址是 192.168.1.1 或 192.168.0.1；也可以在终端运行下面的命令查看路由器地址：')} <code>{`networksetup -getinfo "${service}"`}</code>
        </p>
      )}
    </div>
  );
}

export function Takeover({ overview, plan, dirty, tunIPv6, busy, setBusy, refresh, reloadPlan, notify }: Props) {
  const recovery = (overview?.recovery ?? {}) as { stage?: string; network_snapshot?: NetworkSnapshot };
  const stage = recovery.stage || 'idle';
  const running = isTakeoverRunning(stage);
  const saved = recovery.network_snapshot;
  const router = plan?.snapshot?.router || saved?.router || '';
  const service = plan?.snapshot?.network_service || saved?.network_service || 'Wi-Fi';
  const blockers = plan?.blockers ?? [];
  const warnings = plan?.warnings ?? [];
  const step = nextStep(stage, busy, dirty, blockers.length);
  const [card, setCard] = useState<string | null>(null);
  const [check, setCheck] = useState<ClientCheck>({ address: '', confirmed: false, ipv6Acknowledged: false });
  const [checkError, setCheckError] = useState('');
  const ipv6Default = Boolean(plan?.snapshot?.ipv6_default);

  useEffect(() => {
    if (stage !== 'gateway_active') {
      setCheck({ address: '', confirmed: false, ipv6Acknowledged: false });
      setCheckError('');
    }
  }, [stage]);

  const runStep = async () => {
    if (!step.call) return;
    if (dirty && !running) {
      notify('error', translate('操作未完成'), translate('网络配置尚未保存。请先保存配置；若恢复资料已准备，保存会清除该预备卡并从第 1 步重新开始。'));
      return;
    }
    if (running && !window.confirm(translate(stopQuestion))) return;
    const call: StepCall = step.call;
    setBusy(true);
    try {
      switch (call) {
        case 'prepareRecovery': await api.prepareRecovery(); break;
        case 'applyStatic': await api.applyStatic(); break;
        case 'probeDHCP': await api.probeDHCP(); break;
        case 'confirmRouterRestored': {
          const reply = (await api.confirmRouterRestored()) as Json;
          const servers = Array.isArray(reply?.dhcp_servers) ? (reply.dhcp_servers as string[]) : [];
          if (servers.length) notify('success', translate('已收到路由器 DHCP OFFER'), servers.join(', '));
          break;
        }
        case 'restoreMacDHCP': await api.restoreMacDHCP(); break;
        case 'start':
        case 'stop': {
          const op = (await api.gateway(call)) as Operation;
          await waitForOperation(op.id);
          if (call === 'start') notify('success', translate('启动网关成功'), translate('局域网 DHCP 接管网关已启动，设备可重新连接网络后使用。'), gatewayTopic);
          else notify('success', translate('停止网关成功'), translate('网关已停止，请继续恢复路由器 DHCP 与 Mac 网络。'), gatewayTopic);
          break;
        }
      }
    } catch (error) {
      const title = call === 'start' ? '启动网关失败' : call === 'stop' ? '停止网关失败' : '操作未完成';
      notify('error', translate(title), messageOf(error), call === 'start' || call === 'stop' ? gatewayTopic : undefined);
    } finally {
      await refresh();
      if (stage !== 'router_dhcp_restored') await reloadPlan();
      setBusy(false);
    }
  };

  const runEscape = async (call: EscapeCall, confirmText: string) => {
    if (!window.confirm(confirmText)) return;
    setBusy(true);
    try {
      await api[call]();
      if (call === 'abandonTakeover') notify('success', translate('DHCP 接管已放弃'));
      if (call === 'discardRecovery') await reloadPlan();
    } catch (error) {
      notify('error', translate('操作未完成'), messageOf(error));
    } finally {
      await refresh();
      setBusy(false);
    }
  };

  const sendCheck = async () => {
    setCheckError('');
    setBusy(true);
    try {
      await api.validateClient(check.address.trim(), check.ipv6Acknowledged);
    } catch (error) {
      setCheckError(messageOf(error));
    } finally {
      await refresh();
      setBusy(false);
    }
  };

  const viewCard = async () => {
    try {
      setCard(await api.recoveryCard());
    } catch (error) {
      notify('error', translate('操作未完成'), messageOf(error));
    }
  };
  const saveCard = async () => {
    try {
      if (!isDesktop()) {
        // A plain link could not carry the session's proof: the card is fetched, then handed to the
        // browser's download as a file.
        const url = URL.createObjectURL(new Blob([await api.recoveryCard()], { type: 'text/plain;charset=utf-8' }));
        const anchor = document.createElement('a');
        anchor.href = url;
        anchor.download = 'Nimbrel-WiFi-DHCP-Recovery-Card.txt';
        anchor.click();
        window.setTimeout(() => URL.revokeObjectURL(url), 0);
        return;
      }
      const reply = await callDesktop<{ saved?: boolean }>('save-recovery-card', {});
      if (reply?.saved) notify('success', translate('恢复卡已保存。'));
    } catch (error) {
      notify('error', translate('操作未完成'), messageOf(error));
    }
  };

  const steps = timeline(stage);
  const stageNotice = (() => {
    if (stage === 'prepared') return <p className="note">{translate('恢复资料已准备，网络尚未更改。修改并保存网络配置会清除这份资料，并从第 1 步重新开始。')}</p>;
    if (stage === 'mac_static') {
      return (
        <>
          <RouterGuide router={router} service={service} restore={false} />
          {tunIPv6 !== 'off' && <p className="note warning">{translate('还需要关闭主路由的 IPv6 RA、SLAAC 或 DHCPv6 路由发布。仅关闭 IPv4 DHCP 不足以阻止 IPv6 绕过 Mac。')}</p>}
        </>
      );
    }
    if (stage === 'gateway_stopped_waiting_router_dhcp') {
      return (
        <>
          <RouterGuide router={router} service={service} restore />
          <p className="note">{translate('恢复路由器 DHCP 后执行 OFFER 探测；也可以在确认路由器 DHCP 已恢复后跳过探测，或保留 Mac 的静态 IPv4 结束流程。')}</p>
        </>
      );
    }
    if (stage === 'router_dhcp_restored') return <p className="note">{translate('已收到路由器的 DHCP OFFER。现在可以把 Mac 恢复为自动 DHCP，或保留静态 IPv4 并结束。')}</p>;
    if (stage === 'complete_static') return <p className="note">{translate('流程已结束，Mac 仍使用静态 IPv4。')}</p>;
    return null;
  })();

  return (
    <div className="takeover">
      {plan && (
        <section className="dash-card net-section" aria-labelledby="snapshot-title">
          <h2 id="snapshot-title">{translate('当前网络快照')}</h2>
          <dl className="kv">
            <dt>{translate('网络服务')}</dt>
            <dd>{[plan.snapshot?.network_service, plan.snapshot?.interface].filter(Boolean).join(' · ') || '—'}</dd>
            <dt>{translate('Mac IPv4')}</dt>
            <dd>{dash(plan.snapshot?.ipv4)}</dd>
            <dt>{translate('路由器')}</dt>
            <dd>
              {routerLink(plan.snapshot?.router) ? (
                <>
                  <a href={routerLink(plan.snapshot?.router)!} target="_blank" rel="noreferrer">{plan.snapshot?.router}</a>{' '}
                  <small className="nb-muted">{translate('打不开?试试 https 或路由器专属域名')}</small>
                </>
              ) : dash(plan.snapshot?.router)}
            </dd>
            <dt>IPv6</dt>
            <dd>{plan.snapshot?.ipv6_default ? 'IPv6 default active' : 'No IPv6 default'}</dd>
            <dt>{translate('受保护地址')}</dt>
            <dd>{`${plan.protected_ipv4?.length ?? 0} protected IPv4`}</dd>
          </dl>
          {(blockers.length > 0 || warnings.length > 0) && (
            <details open>
              <summary>
                {translate('当前网络检查')}
                {blockers.length > 0 && ` · ${translate('{{count}} 项需处理', { count: blockers.length })}`}
                {warnings.length > 0 && ` · ${translate('{{count}} 项提醒', { count: warnings.length })}`}
              </summary>
              {blockers.length > 0 && (
                <>
                  <h3>{translate('需要处理')}</h3>
                  <ul className="blockers">{blockers.map((b) => <li key={b}>{b}</li>)}</ul>
                </>
              )}
              {warnings.length > 0 && (
                <>
                  <h3>{translate('提醒')}</h3>
                  <ul>{warnings.map((w) => <li key={w}>{w}</li>)}</ul>
                </>
              )}
            </details>
          )}
        </section>
      )}

      {saved && (
        <section className="dash-card net-section" aria-labelledby="saved-title">
          <h2 id="saved-title">{translate('已保存的恢复资料')}</h2>
          <dl className="kv">
            <dt>IPv4</dt><dd>{dash(saved.ipv4)}</dd>
            <dt>{translate('路由器')}</dt><dd>{dash(saved.router)}</dd>
            <dt>DNS</dt><dd>{saved.dns?.length ? saved.dns.join(', ') : translate('自动 / 未记录')}</dd>
            <dt>{translate('网络服务')}</dt><dd>{dash(saved.network_service)}</dd>
            <dt>{translate('接口')}</dt><dd>{dash(saved.interface)}</dd>
            <dt>{translate('子网掩码')}</dt><dd>{dash(saved.subnet_mask)}</dd>
          </dl>
          <div className="step-actions">
            <button type="button" className="nb-button" onClick={() => void viewCard()}>{translate('查看恢复卡')}</button>
            <button type="button" className="nb-button" onClick={() => void saveCard()}>{translate('下载恢复卡')}</button>
          </div>
        </section>
      )}

      <section className="dash-card net-section" aria-labelledby="control-title">
        <h2 id="control-title">{translate('网关运行控制')}</h2>
        {running && (
          <div className="gateway-control">
            <span className="pill running" role="status">{recoveryStageLabel(stage)}</span>
            <strong>{translate('局域网 DHCP 接管')}</strong>
            <button type="button" id="gateway-control" className="nb-button danger" disabled={step.disabled} onClick={() => void runStep()}>
              {translate('停止 Nimbrel')}
            </button>
          </div>
        )}
        {running && (
          <div className="client-check">
            <h3>
              {translate('下一步：检查设备接入')}{' '}
              <span className="pill">{stage === 'client_validated' ? translate('已检查') : stage === 'client_validation_skipped' ? translate('未检查') : translate('可选')}</span>
            </h3>
            {stage === 'gateway_active' && (
              <form onSubmit={(e) => { e.preventDefault(); void sendCheck(); }}>
                <label className="field">
                  {translate('设备 IPv4')}
                  <input type="text" value={check.address} onChange={(e) => setCheck({ ...check, address: e.target.value })} />
                </label>
                <label>
                  <input type="checkbox" checked={check.confirmed} onChange={(e) => setCheck({ ...check, confirmed: e.target.checked })} />
                  {translate('已在客户端确认默认网关/DNS 为 Mac，且没有显式代理')}
                </label>
                {ipv6Default && (
                  <label>
                    <input type="checkbox" checked={check.ipv6Acknowledged} onChange={(e) => setCheck({ ...check, ipv6Acknowledged: e.target.checked })} />
                    {translate('已知 IPv6 默认路由可能绕过 IPv4 设备策略')}
                  </label>
                )}
                <button type="submit" className="nb-button" disabled={busy || !clientCheckReady(check, ipv6Default)}>{translate('检查设备接入')}</button>
                {checkError && <p className="form-error" role="alert">{checkError}</p>}
              </form>
            )}
            {stage === 'client_validated' && <p className="note">{translate('已确认一台设备的地址分配、DNS 查询和代理接入。')}</p>}
            {stage === 'client_validation_skipped' && <p className="note">{translate('本次接管尚未检查设备接入，不影响停止网关和恢复网络。')}</p>}
          </div>
        )}
        <details open={!running} className="takeover-steps">
          <summary>{translate('接管与恢复步骤')}</summary>
          <ol className="timeline" aria-label={translate('接管与恢复步骤')}>
            {steps.map((s) => (
              <li key={s.stage} className={s.state} aria-current={s.state === 'current' ? 'step' : undefined} data-stage={s.stage}>
                <span className="mark" aria-hidden="true">{s.state === 'done' ? '✓' : s.number}</span>
                {s.label}
              </li>
            ))}
          </ol>
          <p className="note nb-muted">
            {tunIPv6 === 'off'
              ? translate('合作式 IPv4 模式：同一局域网的客户端仍可能通过手工网关或 IPv6 绕过 Mac。')
              : translate('IPv4 与 IPv6 全 LAN 接管：主路由的 IPv4 DHCP 与 IPv6 RA/DHCPv6 必须关闭，或使用 RA Guard。')}
          </p>
        </details>
        {stageNotice}
        {dirty && <p className="note warning">{translate('网络配置有未保存的修改。先保存配置，再保存恢复资料或继续第 2 步。')}</p>}
        {!running && (
          <div className="step-actions">
            <button type="button" id="gateway-control" className="nb-button primary" disabled={step.disabled} onClick={() => void runStep()}>
              {step.label}
            </button>
            {escapes(stage).map((e) => (
              <button key={e.call} type="button" className="nb-button" disabled={busy} onClick={() => void runEscape(e.call, e.confirm)}>
                {e.label}
              </button>
            ))}
          </div>
        )}
      </section>

      {card !== null && (
        <div className="dialog-backdrop" role="presentation">
          <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="card-title">
            <h2 id="card-title">{translate('查看恢复卡')}</h2>
            <pre>{card}</pre>
            <button type="button" className="nb-button" autoFocus onClick={() => setCard(null)}>{translate('关闭预览')}</button>
          </div>
        </div>
      )}
    </div>
  );
}
