// The network page: the topology, the desired network configuration for the next start, and the
// gateway's run control (for the same-Wi-Fi take-over, its guided steps). Saving writes the control
// service's editable configuration and changes nothing on the network until the next start.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { gatewayTopic, type PageProps } from '../frame/types';
import { translate } from '../i18n';
import { api, type Json } from '../release/api';
import { waitForOperation, type Operation } from '../release/operations';
import { Switch } from '../select/Switch';
import { customDNSState, type CustomDNSStanding } from '../sources/customDNSState';
import {
  applyMACs, controlConfirmation, devicesWithoutMAC, fillFromDefaults, gatewayControl, ipv6Checklist, ipv6ReasonText, ipv6State,
  isDirty, isEditable, isFirstTimeSetup,
  isMode, modeTexts, modes, modeTitle, needsMigration, prefixMask, resolveMACs, setTransparentMode, splitList, switchMode,
  type ControlConfig, type Migration, type Mode, type NetworkDefaults, type PolicyDevice,
} from './network';
import { Takeover, type GatewayPlan } from './Takeover';
import './dashboard.css';

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const prefixes = Array.from({ length: 23 }, (_, i) => i + 8);

interface InterfaceOption {
  interface?: string;
  network_service?: string;
  ipv6_link_local?: string;
}

interface PendingMigration {
  migration: Migration;
  policy: { devices?: PolicyDevice[]; [key: string]: unknown };
  revision: string;
}

function Field({ label, keyName, hint, children }: { label: string; keyName: string; hint?: string; children: ReactNode }) {
  return (
    <label className="field">
      <span>{label}</span>
      {children}
      <code>{keyName}</code>
      {hint && <small>{hint}</small>}
    </label>
  );
}

function SwitchField({ label, keyName, checked, disabled, hint, onChange }: {
  label: string; keyName: string; checked: boolean; disabled: boolean; hint?: string; onChange: (value: boolean) => void;
}) {
  return (
    <div className="field switch-field">
      <span>
        {label}
        <br />
        <code>{keyName}</code>
        {hint && <small> · {hint}</small>}
      </span>
      <Switch label={label} checked={checked} disabled={disabled} onChange={onChange} />
    </div>
  );
}

export function NetworkPage({ overview, refresh, notify, navigate }: PageProps) {
  const [draft, setDraft] = useState<ControlConfig | null>(null);
  const [saved, setSaved] = useState<ControlConfig | null>(null);
  const [plan, setPlan] = useState<GatewayPlan | null>(null);
  const [interfaces, setInterfaces] = useState<InterfaceOption[]>([]);
  const [loadError, setLoadError] = useState('');
  const [interfaceError, setInterfaceError] = useState('');
  const [busy, setBusy] = useState(false);
  const [filling, setFilling] = useState(false);
  const [firstTime, setFirstTime] = useState(false);
  const [protectedText, setProtectedText] = useState('');
  const [openMode, setOpenMode] = useState<Mode | null>(null);
  const [pending, setPending] = useState<PendingMigration | null>(null);
  const [customDNS, setCustomDNS] = useState<(CustomDNSStanding & { hosts?: number; policies?: number }) | null>(null);
  const [customDNSError, setCustomDNSError] = useState(false);
  const scrolled = useRef(false);
  const draftRef = useRef(draft);
  draftRef.current = draft;

  const mode = draft?.gateway?.mode;
  const savedMode = saved?.gateway?.mode;
  const dirty = isDirty(draft, saved);
  const editable = isEditable(overview, busy, filling) && draft !== null;
  const tun = draft?.transparent?.mode === 'tun';
  const interrupted = overview?.status?.runtime_state === 'interrupted';

  const reloadPlan = useCallback(async (forMode?: string) => {
    if ((forMode ?? savedMode) !== 'same_wifi_dhcp') {
      setPlan(null);
      return;
    }
    try {
      setPlan((await api.gatewayPlan()) as GatewayPlan);
    } catch (error) {
      setLoadError(messageOf(error));
    }
  }, [savedMode]);

  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const config = (await api.config()) as ControlConfig;
        if (gone) return;
        setDraft(config);
        setSaved(config);
        setProtectedText((config.device_policy?.protected_ipv4 ?? []).join(', '));
        setFirstTime(isFirstTimeSetup(config));
        if (isMode(config.gateway?.mode)) setOpenMode(config.gateway.mode);
        if (config.gateway?.mode === 'same_wifi_dhcp') setPlan((await api.gatewayPlan()) as GatewayPlan);
      } catch (error) {
        if (!gone) setLoadError(messageOf(error));
      }
    })();
    api.networkInterfaces().then(
      (reply) => !gone && setInterfaces(Array.isArray(reply.interfaces) ? (reply.interfaces as InterfaceOption[]) : []),
      () => !gone && setInterfaceError(translate('无法读取当前 Mac 的网络接口清单；仍可手工填写接口名称。')),
    );
    return () => {
      gone = true;
    };
  }, []);

  // Opened at the gateway control (from the dashboard or the recovery banner): scroll there once
  // the content that decides its place has loaded.
  useEffect(() => {
    if (scrolled.current || !saved || (savedMode === 'same_wifi_dhcp' && !plan)) return;
    const hash = window.location.hash;
    if (hash !== '#gateway-control' && hash !== '#gateway-control-bottom') return;
    scrolled.current = true;
    requestAnimationFrame(() => {
      const element = document.getElementById('gateway-control');
      if (hash === '#gateway-control-bottom') window.scrollTo({ top: document.documentElement.scrollHeight });
      else element?.scrollIntoView?.({ block: 'center' });
      if (element instanceof HTMLButtonElement && !element.disabled) element.focus({ preventScroll: true });
    });
  }, [saved, plan, savedMode]);

  const gatewayState = overview?.status?.gateway;
  useEffect(() => {
    let gone = false;
    api.customDNS().then(
      (reply) => {
        if (gone) return;
        setCustomDNS(reply);
        setCustomDNSError(false);
      },
      () => !gone && setCustomDNSError(true),
    );
    return () => {
      gone = true;
    };
  }, [saved?.revision, overview?.revision, gatewayState]);

  const update = (change: (d: ControlConfig) => ControlConfig) => setDraft((d) => (d ? change(d) : d));

  const fill = async (target: Mode, base?: ControlConfig) => {
    setFilling(true);
    try {
      const reply = (await api.networkDefaults(target)) as NetworkDefaults;
      const current = base ?? draftRef.current;
      if (!current) return;
      const { draft: next, fields: filled } = fillFromDefaults(current, target, reply);
      // The user may have picked another mode while the reply was on its way: nothing to fill then.
      if (filled.length === 0 || draftRef.current?.gateway?.mode !== target) return;
      setDraft(next);
      const where = [reply.snapshot?.network_service, reply.snapshot?.interface].filter(Boolean).join(' · ');
      const lines = [translate('已根据 {{source}} 填入：{{fields}}。尚未保存。', { source: where || '—', fields: filled.join('、') }), ...(reply.warnings ?? [])];
      notify('success', translate('网络建议值已填入'), lines.join('\n'));
    } catch (error) {
      const fields = [translate('下游 LAN 接口'), translate('Mac 网关 IPv4'), translate('地址池起点')].join('、');
      notify('error', translate('自动填写网络失败'), translate('无法自动填写当前网络：{{error}}。请手工确认{{fields}}。', { error: messageOf(error), fields }));
    } finally {
      setFilling(false);
    }
  };

  const chooseMode = (next: Mode) => {
    setOpenMode((open) => (open === next ? null : next));
    if (!draft || draft.gateway?.mode === next) return;
    const switched = switchMode(draft, next);
    setDraft(switched);
    if (firstTime && next !== 'isolated_lan') void fill(next, switched);
  };

  const finishSave = async (migration: PendingMigration | null) => {
    if (!draft) return;
    setBusy(true);
    let policySaved = false;
    let configSaved = false;
    try {
      if (migration && migration.migration.resolved.length) {
        await api.saveDevicePolicy(applyMACs(migration.policy, migration.migration), migration.revision);
        policySaved = true;
      }
      const body: Json & { revision: string } = {
        ...draft,
        device_policy: { ...draft.device_policy, enabled: true, protected_ipv4: splitList(protectedText) },
        revision: saved?.revision ?? draft.revision ?? '',
      };
      const reply = (await api.saveConfig(body)) as ControlConfig;
      configSaved = true;
      setDraft(reply);
      setSaved(reply);
      setProtectedText((reply.device_policy?.protected_ipv4 ?? []).join(', '));
      setFirstTime(false);
      await refresh();
      await reloadPlan(reply.gateway?.mode);
      const lines = [translate('网络配置已保存，将在下次启动网关时使用。')];
      if (migration?.migration.resolved.length) lines.push(translate('已为 {{count}} 台设备补充 MAC', { count: migration.migration.resolved.length }));
      if (migration?.migration.unresolved.length) lines.push(translate('{{count}} 台设备策略已暂停', { count: migration.migration.unresolved.length }));
      notify('success', translate('网络配置已保存'), lines.join('\n'));
    } catch (error) {
      if (configSaved) notify('error', translate('网络配置已保存，检查未完成'), messageOf(error));
      else if (policySaved) notify('error', translate('保存网络配置失败'), translate('设备 MAC 已保存，但网络配置切换失败：{{error}}', { error: messageOf(error) }));
      else notify('error', translate('保存网络配置失败'), messageOf(error));
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    if (!draft) return;
    if (!needsMigration(saved, draft)) {
      await finishSave(null);
      return;
    }
    setBusy(true);
    try {
      const policyReply = (await api.devicePolicy()) as { revision?: string; policy?: { devices?: PolicyDevice[] } };
      const policy = policyReply.policy ?? {};
      if (devicesWithoutMAC(policy.devices ?? []).length === 0) {
        setBusy(false);
        await finishSave(null);
        return;
      }
      const devices = (await api.devices()) as { observed_devices?: Array<{ ip?: string; mac?: string }> };
      setPending({ migration: resolveMACs(policy.devices ?? [], devices.observed_devices ?? []), policy, revision: policyReply.revision ?? '' });
    } catch (error) {
      notify('error', translate('保存网络配置失败'), messageOf(error));
    } finally {
      setBusy(false);
    }
  };

  const runGateway = async (action: 'start' | 'stop') => {
    if (!window.confirm(controlConfirmation(savedMode, action))) return;
    setBusy(true);
    const name = modeTitle(savedMode);
    try {
      const op = (await api.gateway(action)) as Operation;
      await waitForOperation(op.id);
      // At once, before the overview is read again: the notice replaces the card's "finished".
      notify('success', translate(action === 'start' ? '启动网关成功' : '停止网关成功'),
        translate(action === 'start' ? 'Nimbrel 已完成{{mode}}启动。' : 'Nimbrel 已完成{{mode}}停止。', { mode: name }), gatewayTopic);
      await refresh();
    } catch (error) {
      await refresh();
      notify('error', translate(action === 'start' ? '启动网关失败' : '停止网关失败'), messageOf(error), gatewayTopic);
    } finally {
      setBusy(false);
    }
  };

  const cleanUp = async () => {
    if (!window.confirm(translate('确认安全清理上次运行留下的状态吗？Nimbrel 不会向旧 PID 发送信号，也不会更改本次开机的 PF 或 IPv4 forwarding。如果上次运行启用了系统代理协同，将恢复为 Nimbrel 启动前保存的状态。'))) return;
    setBusy(true);
    try {
      const op = (await api.gateway('stop')) as Operation;
      await waitForOperation(op.id);
      notify('success', translate('旧网关状态清理成功'), savedMode === 'same_wifi_dhcp'
        ? translate('请继续恢复路由器 DHCP 与 Mac 网络。')
        : translate('现在可以重新启动{{mode}}。', { mode: modeTitle(savedMode) }), gatewayTopic);
    } catch (error) {
      notify('error', translate('旧网关状态清理失败'), messageOf(error), gatewayTopic);
    } finally {
      await refresh();
      setBusy(false);
    }
  };

  const control = gatewayControl(overview, savedMode, busy, dirty);

  if (!draft) {
    return (
      <section aria-labelledby="page-title">
        <header className="page-head"><h1 id="page-title">{translate('网络设置')}</h1></header>
        {loadError ? <div className="banner error" role="alert"><p>{loadError}</p></div> : <p className="nb-muted">{translate('正在读取网络配置…')}</p>}
      </section>
    );
  }

  const g = draft.gateway ?? {};
  const d = draft.dhcp ?? {};
  const ipv6On = tun && (draft.transparent?.tun_ipv6 ?? 'off') !== 'off';
  const shared = mode === 'same_lan' || mode === 'same_wifi_dhcp';
  const status = (overview?.status ?? {}) as Record<string, unknown>;
  const running = overview?.status?.gateway === 'running' || overview?.status?.gateway === 'degraded';
  const ifaceList = 'nimbrel-interfaces';
  const linkLocal = interfaces.find((i) => i.interface === g.interface)?.ipv6_link_local ?? '';

  return (
    <section className="network-page" aria-labelledby="page-title">
      <header className="page-head">
        <div>
          <h1 id="page-title">{translate('网络设置')}</h1>
          <p className="nb-muted">{translate('选择设备接入网关的方式，并编辑下次启动网关时使用的网络配置。')}</p>
        </div>
      </header>
      {loadError && <div className="banner warning" role="note"><p>{loadError}</p></div>}
      {interfaceError && <div className="banner warning" role="note"><p>{interfaceError}</p></div>}

      <section className="dash-card net-section" aria-labelledby="mode-title">
        <h2 id="mode-title">{translate('接入方式')}</h2>
        <div className="mode-cards">
          {modes.map((m) => (
            <button key={m} type="button" className="mode-card" aria-pressed={mode === m} aria-expanded={openMode === m} disabled={!editable} onClick={() => chooseMode(m)}>
              <strong>{translate(modeTexts[m].title)}</strong>
              <span className="badge">{translate(modeTexts[m].badge)}</span>
              <small className="nb-muted">{translate(modeTexts[m].line)}</small>
            </button>
          ))}
        </div>
        {openMode && (
          <div className="mode-detail">
            <table>
              <tbody>
                <tr><th>{translate('DHCP 来源')}</th><td>{translate(modeTexts[openMode].dhcp)}</td></tr>
                <tr><th>{translate('设备设置')}</th><td>{translate(modeTexts[openMode].devices)}</td></tr>
                <tr><th>{translate('需要你做的')}</th><td>{translate(modeTexts[openMode].action)}</td></tr>
                <tr><th>{translate('接入范围')}</th><td>{translate(modeTexts[openMode].scope)}</td></tr>
              </tbody>
            </table>
            <p className="note nb-muted">
              {openMode === 'same_lan'
                ? translate('Internet → 主路由 → 设备；部分设备手工把网关与 DNS 指向 Mac / Nimbrel（DNS · 不发 DHCP，IPv6 不发 RA）。')
                : openMode === 'same_wifi_dhcp'
                  ? translate('Internet → 主路由 / AP → Mac / Nimbrel（DHCP + DNS，IPv6 RA / DNS）→ 设备。')
                  : translate('Internet → 上游接口 → Mac / Nimbrel（DHCP + DNS，IPv6 RA / DNS）→ 下游接口 → 设备。')}
            </p>
            {openMode !== 'isolated_lan' && openMode === mode && (
              <button type="button" className="nb-button" disabled={!editable} onClick={() => void fill(openMode)}>{translate('根据当前网络重新填入')}</button>
            )}
          </div>
        )}
      </section>

      <section className="dash-card net-section" aria-labelledby="form-title">
        <h2 id="form-title">{translate('网络配置')}</h2>
        <datalist id={ifaceList}>
          {interfaces.map((i) => <option key={`${i.interface}`} value={i.interface}>{`${i.network_service ?? ''} · ${i.interface ?? ''}`}</option>)}
        </datalist>
        <div className="form-grid">
          <Field label={translate('下游 LAN 接口')} keyName="gateway.interface">
            <input type="text" list={ifaceList} disabled={!editable} value={g.interface ?? ''} onChange={(e) => update((c) => ({ ...c, gateway: { ...c.gateway, interface: e.target.value } }))} />
          </Field>
          <Field label={translate('上游网络接口')} keyName="gateway.upstream_interface">
            <input type="text" list={ifaceList} disabled={!editable} value={g.upstream_interface ?? ''} onChange={(e) => update((c) => ({ ...c, gateway: { ...c.gateway, upstream_interface: e.target.value } }))} />
          </Field>
          <Field label={translate('Mac 网关 IPv4')} keyName="gateway.lan_ip / dns.listen">
            <input type="text" disabled={!editable} value={g.lan_ip ?? ''} onChange={(e) => update((c) => ({ ...c, gateway: { ...c.gateway, lan_ip: e.target.value }, dns: { ...c.dns, listen: e.target.value } }))} />
          </Field>
          <Field label={translate('下游 LAN 子网前缀')} keyName="gateway.lan_prefix_len">
            <select disabled={!editable} value={g.lan_prefix_len || 24} onChange={(e) => update((c) => ({ ...c, gateway: { ...c.gateway, lan_prefix_len: Number(e.target.value) } }))}>
              {prefixes.map((p) => <option key={p} value={p}>{`/${p} (${prefixMask(p)})`}</option>)}
            </select>
          </Field>
          <Field label={translate('地址池起点')} keyName="dhcp.range_start">
            <input type="text" disabled={!editable || mode === 'same_lan'} value={d.range_start ?? ''} onChange={(e) => update((c) => ({ ...c, dhcp: { ...c.dhcp, range_start: e.target.value } }))} />
          </Field>
          <Field label={translate('地址池终点')} keyName="dhcp.range_end">
            <input type="text" disabled={!editable || mode === 'same_lan'} value={d.range_end ?? ''} onChange={(e) => update((c) => ({ ...c, dhcp: { ...c.dhcp, range_end: e.target.value } }))} />
          </Field>
          <Field label={translate('租约时长')} keyName="dhcp.lease_time">
            <input type="text" disabled={!editable || mode === 'same_lan'} value={d.lease_time ?? ''} onChange={(e) => update((c) => ({ ...c, dhcp: { ...c.dhcp, lease_time: e.target.value } }))} />
          </Field>
          {mode === 'same_wifi_dhcp' && (
            <>
              <Field label={translate('主路由网关')} keyName="dhcp.bypass_gateway">
                <input type="text" disabled={!editable} value={d.bypass_gateway ?? ''} onChange={(e) => update((c) => ({ ...c, dhcp: { ...c.dhcp, bypass_gateway: e.target.value } }))} />
              </Field>
              <Field label={translate('主路由 DNS')} keyName="dhcp.bypass_dns" hint={translate('多个地址用逗号分隔')}>
                <input type="text" disabled={!editable} value={(d.bypass_dns ?? []).join(', ')} onChange={(e) => update((c) => ({ ...c, dhcp: { ...c.dhcp, bypass_dns: splitList(e.target.value) } }))} />
              </Field>
              <div className="field">
                <button
                  type="button"
                  className="nb-button"
                  disabled={!editable}
                  onClick={() => {
                    const snap = plan?.snapshot ?? ((overview?.recovery as { network_snapshot?: { router?: string; dns?: string[] } } | undefined)?.network_snapshot);
                    if (!snap?.router) return;
                    update((c) => ({ ...c, dhcp: { ...c.dhcp, bypass_gateway: snap.router, bypass_dns: snap.dns?.length ? snap.dns : [snap.router!] } }));
                  }}
                >
                  {translate('使用当前网络快照中的路由器与 DNS')}
                </button>
              </div>
            </>
          )}
          <Field label={translate('上游 DNS')} keyName="dns.upstream">
            <input type="text" disabled={!editable} value={draft.dns?.upstream ?? ''} onChange={(e) => update((c) => ({ ...c, dns: { ...c.dns, upstream: e.target.value } }))} />
            <span className="step-actions">
              <button type="button" className="nb-button" disabled={!editable} onClick={() => update((c) => ({ ...c, dns: { ...c.dns, upstream: '127.0.0.1#1053' } }))}>{translate('mihomo DNS（推荐）')}</button>
              <button type="button" className="nb-button" disabled={!editable} onClick={() => update((c) => ({ ...c, dns: { ...c.dns, upstream: '1.1.1.1' } }))}>{translate('公共 DNS（调试）')}</button>
            </span>
          </Field>
          <Field label={translate('透明代理模式')} keyName="transparent.mode">
            <select disabled={!editable || mode !== 'isolated_lan'} value={tun ? 'tun' : 'off'} onChange={(e) => update((c) => setTransparentMode(c, e.target.value as 'off' | 'tun'))}>
              <option value="off">{translate('已关闭')}</option>
              <option value="tun">TUN</option>
            </select>
          </Field>
          <Field label={translate('受保护的 IPv4')} keyName="device_policy.protected_ipv4" hint={translate('多个地址用逗号分隔')}>
            <input type="text" disabled={!editable} value={protectedText} onChange={(e) => {
              setProtectedText(e.target.value);
              update((c) => ({ ...c, device_policy: { ...c.device_policy, protected_ipv4: splitList(e.target.value) } }));
            }} />
          </Field>
        </div>
        <details className="net-advanced">
          <summary>{translate('高级 Mihomo / DNS 设置')}</summary>
          <p className="note nb-muted">{translate('导入的配置中，nameserver、nameserver-policy、proxy-server-nameserver、direct-nameserver、respect-rules、fake-ip-filter 与 fallback 会保留并合并；DNS 监听、IPv6、fake-IP 模式与范围、profile.store-fake-ip 和 sniffer 由网关管理。')}</p>
          <div className="form-grid">
            <SwitchField label={translate('Fake-IP 映射持久化')} keyName="mihomo.store_fake_ip" checked={Boolean(draft.mihomo?.store_fake_ip)} disabled={!editable} onChange={(v) => update((c) => ({ ...c, mihomo: { ...c.mihomo, store_fake_ip: v } }))} />
            <SwitchField label={translate('Sniffer（域名嗅探）')} keyName="mihomo.sniffer_enabled" checked={draft.mihomo?.sniffer_enabled ?? false} disabled={!editable} onChange={(v) => update((c) => ({ ...c, mihomo: { ...c.mihomo, sniffer_enabled: v } }))} />
            <SwitchField label={translate('Mac 本机 IPv6 接管')} keyName="transparent.mac_tun_ipv6" checked={draft.transparent?.mac_tun_ipv6 ?? true} disabled={!editable || !tun} hint={!tun ? translate('需要 TUN') : undefined} onChange={(v) => update((c) => ({ ...c, transparent: { ...c.transparent, mac_tun_ipv6: v } }))} />
            <SwitchField label={translate('Mac 系统 DNS')} keyName="local_system_dns.enabled" checked={draft.local_system_dns?.enabled ?? true} disabled={!editable || !tun} hint={running ? `${String(status.mac_tun_ipv6 ?? '—')} · ${String(status.mac_system_dns ?? '—')}` : undefined} onChange={(v) => update((c) => ({ ...c, local_system_dns: { ...c.local_system_dns, enabled: v } }))} />
            <SwitchField label={translate('Mac 本机系统代理协同')} keyName="local_system_proxy.enabled" checked={Boolean(draft.local_system_proxy?.enabled)} disabled={!editable || !tun} onChange={(v) => update((c) => ({ ...c, local_system_proxy: { ...c.local_system_proxy, enabled: v } }))} />
          </div>
        </details>
        <div className="dash-card net-section ipv6-card">
          <h3>{translate('下游 IPv6')}</h3>
          {!tun ? <p className="nb-muted">{translate('先启用 mihomo TUN')}</p> : (
            <>
              {shared && (
                <label className="client-check">
                  <span>
                    <input type="checkbox" disabled={!editable} checked={Boolean(draft.transparent?.ipv6_shared_l2_ready)} onChange={(e) => update((c) => ({ ...c, transparent: { ...c.transparent, ipv6_shared_l2_ready: e.target.checked } }))} />{' '}
                    {mode === 'same_lan'
                      ? translate('我确认只有手工设置的设备使用 Mac 的 IPv6，Mac 不发送路由通告。')
                      : translate('我确认主路由的 IPv6 RA/DHCPv6 已关闭或已被 RA Guard 过滤。')}
                  </span>
                </label>
              )}
              <Field label={translate('IPv6 策略')} keyName="transparent.tun_ipv6">
                <select disabled={!editable} value={draft.transparent?.tun_ipv6 ?? 'off'} onChange={(e) => update((c) => ({ ...c, transparent: { ...c.transparent, tun_ipv6: e.target.value } }))}>
                  <option value="off">{translate('已关闭')}</option>
                  <option value="auto">{translate('自动（推荐：上游有原生 IPv6 时）')}</option>
                  <option value="always">{translate('总是开启')}</option>
                </select>
              </Field>
              <SwitchField label={translate('允许 AAAA 查询')} keyName="dns.ipv6" checked={Boolean(draft.dns?.ipv6)} disabled={!editable} onChange={(v) => update((c) => ({ ...c, dns: { ...c.dns, ipv6: v } }))} />
              {ipv6On && shared && !draft.transparent?.ipv6_shared_l2_ready && (
                <p className="note warning">{translate('保存会被后端拒绝：请先完成共享局域网 IPv6 前置条件并勾选确认。')}</p>
              )}
              {ipv6On && !draft.dns?.ipv6 && <p className="note warning">{translate('IPv6 已开启但未允许 AAAA 查询，设备将无法解析 IPv6 地址。')}</p>}
              {draft.transparent?.tun_ipv6 === 'always' && status.native_ipv6_available === false && (
                <p className="note warning">{translate('上游没有原生 IPv6 时，“总是开启”会让 IPv6 流量全部经由代理。')}</p>
              )}
              <ul className="checklist">
                {ipv6Checklist(mode, draft).map((item) => (
                  <li key={item.text} className={item.ok === false ? 'warning' : undefined}>
                    {item.ok === null ? '·' : item.ok ? '✓' : '!'} {item.text}
                  </li>
                ))}
              </ul>
              <dl className="kv">
                <dt>{translate('当前状态')}</dt>
                <dd>{ipv6State(status, running, draft)}</dd>
                {running && (
                  <>
                    <dt>{translate('原因')}</dt><dd>{ipv6ReasonText(status.ipv6_reason)}</dd>
                    <dt>dns_ipv6</dt><dd>{String(status.dns_ipv6 ?? '—')}</dd>
                    <dt>tun_ipv6_requested</dt><dd>{String(status.tun_ipv6_requested ?? '—')}</dd>
                    <dt>ipv6_packet</dt><dd>{String(status.ipv6_packet ?? '—')}</dd>
                    <dt>native_ipv6_available</dt><dd>{String(status.native_ipv6_available ?? '—')}</dd>
                  </>
                )}
              </dl>
            </>
          )}
        </div>
        {mode === 'same_lan' && (
          <div className="dash-card net-section">
            <h3>{translate('客户端设置')}</h3>
            <dl className="kv">
              <dt>IPv4</dt><dd>{translate('保留设备当前稳定的局域网地址')}</dd>
              <dt>{translate('子网掩码')}</dt><dd>255.255.255.0</dd>
              <dt>{translate('网关 / DNS')}</dt><dd>{g.lan_ip || '—'}</dd>
              {ipv6On && (
                <>
                  <dt>IPv6</dt><dd>{translate('fdfe:dcba:9878:: 加设备编号 /64')}</dd>
                  <dt>{translate('IPv6 网关 / DNS')}</dt>
                  <dd>{linkLocal ? `${linkLocal}%${g.interface}` : translate('等待 LAN 接口出现链路本地地址')}</dd>
                </>
              )}
            </dl>
            {ipv6On && <p className="note nb-muted">{translate('并在这台设备上删除主路由下发的 IPv6 默认路由。')}</p>}
          </div>
        )}
        <div className="save-bar">
          <button type="button" className="nb-button primary" disabled={!editable || !dirty} onClick={() => void save()}>{translate('保存网络配置')}</button>
          <span className="nb-muted">{dirty ? translate('有未保存的修改') : translate('当前配置已保存')}</span>
        </div>
      </section>

      <section className="dash-card net-section" aria-labelledby="custom-dns-title">
        <h2 id="custom-dns-title">{translate('自定义 DNS')}</h2>
        {customDNSError ? <p className="nb-muted">{translate('自定义 DNS 状态暂不可用，可前往管理页面重试。')}</p> : customDNS && (
          <>
            <p>
              {customDNS.document?.enabled ? translate('草稿已启用') : translate('草稿已禁用')}{' '}
              <span className="pill">{translate(customDNSState(customDNS, gatewayState ?? ''))}</span>
            </p>
            <p className="nb-muted custom-dns-counts">
              {translate('{{hosts}} 个映射 · {{policies}} 个上游策略', { hosts: customDNS.hosts ?? 0, policies: customDNS.policies ?? 0 })}
            </p>
          </>
        )}
        <button type="button" className="nb-button" onClick={() => {
          if (navigate('sources')) window.history.replaceState(null, '', '/sources#custom-dns');
        }}>{translate('管理自定义 DNS')}</button>
      </section>

      {interrupted ? (
        <section className="dash-card net-section" aria-labelledby="cleanup-title">
          <h2 id="cleanup-title">{translate('安全清理旧状态')}</h2>
          <button type="button" id="gateway-control" className="nb-button primary" disabled={busy} onClick={() => void cleanUp()}>{translate('安全清理旧状态')}</button>
        </section>
      ) : savedMode === 'same_wifi_dhcp' ? (
        <Takeover
          overview={overview}
          plan={plan}
          dirty={dirty}
          tunIPv6={draft.transparent?.tun_ipv6 ?? 'off'}
          busy={busy}
          setBusy={setBusy}
          refresh={refresh}
          reloadPlan={() => reloadPlan()}
          notify={notify}
        />
      ) : (
        <section className="dash-card net-section" aria-labelledby="control-title">
          <h2 id="control-title">{translate('网关运行控制')}</h2>
          <div className="gateway-control">
            <span className={`pill${control.running ? ' running' : ''}`} role="status" aria-label={translate('网关运行状态')}>{control.pill}</span>
            <p>
              <strong>{modeTitle(savedMode)}</strong>{' '}
              <span className="nb-muted">
                {savedMode === 'same_lan'
                  ? translate('启动后，手工指向 Mac 的设备经 Nimbrel 上网；路由器 DHCP 保持不变。')
                  : translate('启动后，Nimbrel 为下游 LAN 提供 DHCP/DNS、PF/NAT 与 IPv4 转发。')}
              </span>
            </p>
            <button
              type="button"
              id="gateway-control"
              className={`nb-button ${control.running ? 'danger' : 'primary'}`}
              disabled={control.disabled}
              onClick={() => void runGateway(control.running ? 'stop' : 'start')}
            >
              {control.label}
            </button>
          </div>
          {control.reason && <p className="note warning">{control.reason}</p>}
        </section>
      )}

      {pending && (
        <div className="dialog-backdrop" role="presentation">
          <div
            className="dialog"
            role="dialog"
            aria-modal="true"
            aria-labelledby="migration-title"
            onKeyDown={(e) => {
              if (e.key === 'Escape') setPending(null);
            }}
          >
            <h2 id="migration-title">{translate('确认设备身份后切换 DHCP 模式')}</h2>
            {pending.migration.resolved.length > 0 && (
              <ul>
                {pending.migration.resolved.map((r) => (
                  <li key={String(r.device.id)}>{`${r.device.name || r.device.id} · ${r.device.ipv4 ?? '—'} · ${r.mac}`}</li>
                ))}
              </ul>
            )}
            {pending.migration.unresolved.length > 0 && (
              <>
                <p>{translate('这些设备的策略将在 DHCP 模式下暂停，补充 MAC 后恢复。')}</p>
                <ul>
                  {pending.migration.unresolved.map((u) => <li key={String(u.id)}>{`${u.name || u.id} · ${u.ipv4 ?? '—'}`}</li>)}
                </ul>
                <p className="nb-muted">{translate('设备登记、Profile 和规则都会保留；DHCP 模式不会继续按旧 IP 匹配它们。')}</p>
              </>
            )}
            <div className="step-actions">
              {pending.migration.unresolved.length > 0 && (
                <button type="button" className="nb-button" onClick={() => { setPending(null); navigate('devices'); }}>{translate('检查设备')}</button>
              )}
              <button type="button" className="nb-button" autoFocus onClick={() => setPending(null)}>{translate('取消')}</button>
              <button type="button" className="nb-button primary" onClick={() => { const p = pending; setPending(null); void finishSave(p); }}>
                {pending.migration.unresolved.length > 0 ? translate('仍然切换并暂停这些策略') : translate('确认 MAC 并切换')}
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
