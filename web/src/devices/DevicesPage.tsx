// The devices page: the device policy edited as a local draft, saved with its revision as the desired
// policy, and applied by a gateway reload; plus live exit switching of applied devices and the Mac's
// own routing.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { canonicalMAC } from '../connections/status';
import { translate } from '../i18n';
import { api, ApiError } from '../release/api';
import { waitForOperation, type Operation } from '../release/operations';
import type { PageProps } from '../frame/types';
import { DeviceRules } from './DeviceRules';
import { Dialog } from './Dialog';
import { ExitSelector, resolveChain, type ExitGroup, type HealthSnapshot } from './ExitSelector';
import { batches, uniqueNames } from './health';
import { builtInTemplateID, type RuleForm } from './rules';
import { libraryCounts, RuleSetsTab, TemplatesTab } from './Library';
import { MacRoutingCard } from './MacRouting';
import {
  clonePolicy,
  connectionRefreshOffered,
  deviceEntries,
  displayName,
  entryStateLabels,
  entryTitle,
  exitCandidates,
  normalizePolicy,
  policyDirty,
  rebindBlocked,
  removeDevice,
  routeModeOf,
  searchEntries,
  setRouteMode,
  type DeviceEntry,
  type DevicesReply,
  type PolicySet,
  type SourceRecord,
  type TailscaleRecord,
} from './model';
import { formFor, Registration } from './Registration';
import type { RegistrationForm } from './model';
import './devices.css';

type Tab = 'devices' | 'rule_sets' | 'templates';

interface Loaded {
  reply: DevicesReply;
  config: { gateway?: { mode?: string }; dhcp?: { bypass_gateway?: string; bypass_dns?: string[] }; device_policy?: { enabled?: boolean } } | null;
  sources: SourceRecord[];
  tailscale: TailscaleRecord | null;
  overlayApplied: boolean;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const short = (digest: string | undefined) => (digest ? digest.slice(0, 8) : translate('尚无'));
const conflictMessage = '配置已被其他操作更新。你的本地修改仍保留；如需继续，请先放弃本地修改并加载最新版本。';

const routeLabels: Record<string, string> = {
  inherit_global: '跟随网关规则',
  dedicated: '独立设备出口',
  upstream_router: 'IPv4 直连主路由',
  legacy: '需要选择新的路由方式',
};

const adjustmentText = (effect: string | undefined, slot: string, targets: string) => {
  if (effect === 'inherit_global') return translate('默认出口 {{targets}} 不可用，暂按网关规则转发。', { targets });
  if (effect === 'skip_rule') return translate('规则 {{slot}} 的出口 {{targets}} 不可用，该规则已跳过。', { slot, targets });
  return translate('已忽略不可用的出口候选：{{targets}}。', { targets });
};

export function DevicesPage({ overview, refresh, notify, navigate, suggestRefresh, setDevicesDirty }: PageProps) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [policy, setPolicy] = useState<PolicySet | null>(null);
  const [revision, setRevision] = useState('');
  const [draft, setDraft] = useState<PolicySet | null>(null);
  const [loadError, setLoadError] = useState('');
  const [unconfigured, setUnconfigured] = useState(false);
  const [conflict, setConflict] = useState(false);
  const [notice, setNotice] = useState('');
  const [saveError, setSaveError] = useState('');
  const [saving, setSaving] = useState(false);
  const [tab, setTab] = useState<Tab>('devices');
  const [selectedID, setSelectedID] = useState('');
  const [query, setQuery] = useState('');
  const [attentionOnly, setAttentionOnly] = useState(false);
  const [registration, setRegistration] = useState<RegistrationForm | null>(null);
  const [reloadOpen, setReloadOpen] = useState(false);
  const [reloading, setReloading] = useState(false);
  const [rebind, setRebind] = useState<{ id: string; name: string; address: string } | null>(null);
  const [rulePreset, setRulePreset] = useState<Partial<RuleForm> | null>(null);
  const [health, setHealth] = useState<HealthSnapshot | null>(null);
  const [testing, setTesting] = useState<ReadonlySet<string>>(new Set());
  const [refreshNote, setRefreshNote] = useState('');

  const dirty = Boolean(policy && draft && policyDirty(draft, policy));
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  const loads = useRef(0);

  useEffect(() => {
    setDevicesDirty(dirty);
  }, [dirty, setDevicesDirty]);
  useEffect(() => () => setDevicesDirty(false), [setDevicesDirty]);
  useEffect(() => {
    if (!dirty) return;
    const onUnload = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', onUnload);
    return () => window.removeEventListener('beforeunload', onUnload);
  }, [dirty]);

  // A background load keeps unsaved edits; an explicit one replaces them.
  const load = useCallback(async (explicit: boolean) => {
    const n = ++loads.current;
    const [devices, config, sources, tailscale, overlay] = await Promise.allSettled([
      api.devices(), api.config(), api.sources(), api.tailscale(), api.profileOverlay(),
    ]);
    if (n !== loads.current) return;
    if (devices.status === 'rejected' || config.status === 'rejected') {
      setLoadError(messageOf(devices.status === 'rejected' ? devices.reason : (config as PromiseRejectedResult).reason));
      return;
    }
    const cfg = config.value as Loaded['config'];
    let nextPolicy: PolicySet | null = null;
    let nextRevision = '';
    let missing = !cfg?.device_policy?.enabled;
    if (!missing) {
      try {
        const reply = (await api.devicePolicy()) as { revision?: string; policy?: unknown };
        nextPolicy = normalizePolicy(reply.policy);
        nextRevision = reply.revision ?? '';
      } catch (e) {
        if (e instanceof ApiError && e.code === 'device_policy_unconfigured') missing = true;
        else {
          if (n === loads.current) setLoadError(messageOf(e));
          return;
        }
      }
    }
    if (n !== loads.current) return;
    const sourceList = sources.status === 'fulfilled' ? ((sources.value as { sources?: SourceRecord[] }).sources ?? []) : [];
    setLoaded({
      reply: devices.value as DevicesReply,
      config: cfg,
      sources: sourceList,
      tailscale: tailscale.status === 'fulfilled' ? (tailscale.value as TailscaleRecord) : null,
      overlayApplied: overlay.status === 'fulfilled' && Boolean((overlay.value as { applied?: boolean }).applied),
    });
    setLoadError('');
    setUnconfigured(missing);
    setPolicy(nextPolicy);
    setRevision(nextRevision);
    if (explicit || !dirtyRef.current) {
      setDraft(nextPolicy ? clonePolicy(nextPolicy) : null);
      setConflict(false);
    }
  }, []);

  useEffect(() => {
    void load(false);
  }, [load, overview?.revision, overview?.status?.gateway]);

  // Health comes from the running core; without one there is nothing to read.
  const coreRunning = overview?.status?.gateway === 'running';
  useEffect(() => {
    if (coreRunning) api.proxyHealth().then((h) => setHealth(h as HealthSnapshot), () => undefined);
  }, [coreRunning]);

  const topology = loaded?.config?.gateway?.mode ?? (typeof overview?.topology === 'string' ? overview.topology : '');
  const running = overview?.status?.gateway === 'running';
  const reply = loaded?.reply ?? null;
  const entries = useMemo(() => (draft && reply ? deviceEntries(draft, reply, topology) : []), [draft, reply, topology]);
  const visible = searchEntries(entries, query, attentionOnly);
  const attentionCount = entries.filter((e) => e.attention).length;
  const selected = entries.find((e) => e.id === selectedID) ?? entries[0];

  // The registration form opens by itself when there is nothing to show (once: cancelling it stays).
  const autoOpened = useRef(false);
  useEffect(() => {
    if (!draft || entries.length > 0 || autoOpened.current) return;
    autoOpened.current = true;
    setRegistration(formFor(undefined));
  }, [draft, entries.length]);

  const overviewPolicies = (overview?.policies as ExitGroup[] | undefined) ?? [];
  const candidates = useMemo(() => exitCandidates({
    overviewPolicies,
    sources: loaded?.sources,
    overlayApplied: loaded?.overlayApplied,
    tailscale: loaded?.tailscale,
  }), [overviewPolicies, loaded]);
  const shown = useCallback((name: string) => displayName(name, health, loaded?.tailscale), [health, loaded?.tailscale]);

  const testHealth = async (names: string[]) => {
    const mine = uniqueNames(names).filter((n) => !testing.has(n));
    if (mine.length === 0) return;
    for (const batch of batches(mine)) {
      setTesting((t) => new Set([...t, ...batch]));
      try {
        const result = (await api.testProxyHealth(batch)) as HealthSnapshot;
        setHealth((h) => {
          const proxies = [...(h?.proxies ?? [])];
          for (const p of result.proxies ?? []) {
            const i = proxies.findIndex((x) => x.name === p.name);
            if (i >= 0) proxies[i] = { ...proxies[i], ...p };
            else proxies.push(p);
          }
          return { ...h, test_url: result.test_url ?? h?.test_url, proxies };
        });
      } catch (e) {
        notify('error', translate('出口检测失败'), messageOf(e));
      } finally {
        setTesting((t) => new Set([...t].filter((n) => !batch.includes(n))));
      }
    }
    api.proxyHealth().then((h) => setHealth(h as HealthSnapshot), () => undefined);
  };

  const save = async (next: PolicySet): Promise<boolean> => {
    setSaving(true);
    setSaveError('');
    setNotice('');
    try {
      const result = (await api.saveDevicePolicy(next, revision)) as { revision?: string; policy?: unknown };
      const saved = normalizePolicy(result.policy);
      setPolicy(saved);
      setRevision(result.revision ?? '');
      setDraft(clonePolicy(saved));
      setConflict(false);
      void load(true);
      void refresh();
      return true;
    } catch (e) {
      if (e instanceof ApiError && e.code === 'revision_conflict') setConflict(true);
      else setSaveError(messageOf(e));
      return false;
    } finally {
      setSaving(false);
    }
  };

  const discardAndReload = () => {
    if (!window.confirm(translate('放弃本地修改并加载最新版本吗？'))) return;
    void load(true);
  };

  const reloadGateway = async (): Promise<string> => {
    const op = (await api.gateway('reload')) as Operation;
    await waitForOperation(op.id);
    return '';
  };

  const runReload = async () => {
    setReloading(true);
    try {
      await reloadGateway();
      notify('success', translate('应用并重载网关成功'), translate('网关已使用最新设备配置重新启动。改变固定 IPv4 的设备可能需要重新连接以获取新租约。'));
      setReloadOpen(false);
    } catch (e) {
      notify('error', translate('应用并重载网关失败'), messageOf(e));
    } finally {
      setReloading(false);
      void load(false);
      void refresh();
    }
  };

  const runRebind = async () => {
    if (!rebind || !draft) return;
    if (rebindBlocked(draft, rebind.id, rebind.address)) {
      setSaveError(translate('另一台设备已使用 {{address}}，或该设备已不存在。', { address: rebind.address }));
      setRebind(null);
      return;
    }
    setReloading(true);
    const next = clonePolicy(draft);
    next.devices.find((d) => d.id === rebind.id)!.ipv4 = rebind.address;
    const ok = await save(next);
    if (ok && running) {
      try {
        await reloadGateway();
        notify('success', translate('设备 IP 已更新并重载网关'));
      } catch (e) {
        notify('error', translate('设备 IP 已保存，但网关重载失败：{{error}}', { error: messageOf(e) }));
      }
    } else if (ok) {
      notify('success', translate('设备 IP 已保存，将在下次启动网关时生效'));
    }
    setReloading(false);
    setRebind(null);
  };

  const edit = (next: PolicySet) => {
    setDraft(next);
    setNotice('');
  };

  const tabs: Array<{ id: Tab; label: string; count: number }> = draft ? [
    { id: 'devices', label: '设备', count: entries.length },
    { id: 'rule_sets', label: '规则集', count: libraryCounts(draft).ruleSets },
    { id: 'templates', label: '分流模版', count: libraryCounts(draft).templates },
  ] : [];
  const onTabKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    const index = tabs.findIndex((t) => t.id === tab);
    const to = event.key === 'ArrowRight' ? (index + 1) % tabs.length
      : event.key === 'ArrowLeft' ? (index + tabs.length - 1) % tabs.length
        : event.key === 'Home' ? 0 : event.key === 'End' ? tabs.length - 1 : -1;
    if (to < 0) return;
    event.preventDefault();
    setTab(tabs[to].id);
    document.getElementById(`devices-tab-${tabs[to].id}`)?.focus();
  };

  const routerBypassReady = Boolean(loaded?.config?.dhcp?.bypass_gateway && (loaded?.config?.dhcp?.bypass_dns ?? []).length > 0);

  return (
    <section className="devices-page" aria-labelledby="page-title">
      <header className="page-head">
        <h1 id="page-title">{translate('设备与规则')}</h1>
        {draft && (
          <div className="save-bar">
            {dirty && <span className="chip warning">{translate('有未保存的修改')}</span>}
            <button type="button" className="nb-button primary" disabled={!dirty || saving} onClick={() => draft && void save(draft)}>
              {saving ? translate('正在保存…') : translate('保存设备配置')}
            </button>
            {dirty && <button type="button" className="nb-button" disabled={saving} onClick={discardAndReload}>{translate('放弃本地修改')}</button>}
          </div>
        )}
      </header>

      {loadError && (
        <div className="banner error" role="alert">
          <p><strong>{translate('设备与规则加载失败')}</strong> {loadError}</p>
          <button type="button" className="nb-button" onClick={() => void load(true)}>{translate('重试')}</button>
        </div>
      )}
      {conflict && (
        <div className="banner warning" role="alert">
          <p>{translate(conflictMessage)}</p>
          <button type="button" className="nb-button" onClick={discardAndReload}>{translate('放弃本地修改并加载最新版本')}</button>
        </div>
      )}
      {saveError && <div className="banner error" role="alert"><p>{saveError}</p></div>}
      {notice && <div className="banner" role="status"><p>{translate(notice)}</p></div>}
      {reply?.drift && !dirty && draft && (
        <div className="banner warning drift" role="status">
          <p>
            <strong>{translate('需重载')}</strong>{' '}
            {translate('期望 {{desired}} · 已应用 {{applied}}', { desired: short(reply.desired_digest), applied: short(reply.applied_digest) })}
          </p>
          {running
            ? <button type="button" className="nb-button primary" onClick={() => setReloadOpen(true)}>{translate('应用并重载网关')}</button>
            : <button type="button" className="nb-button" onClick={() => navigate('dashboard')}>{translate('前往总览启动')}</button>}
        </div>
      )}

      {!loaded && !loadError && <p className="nb-muted">{translate('正在读取设备与规则…')}</p>}
      {loaded && unconfigured && (
        <div className="card">
          <p>{translate('设备策略尚未启用。在网络设置中首次保存后会自动初始化。')}</p>
          <button type="button" className="nb-button primary" onClick={() => navigate('network')}>{translate('前往网络设置')}</button>
        </div>
      )}

      {draft && (
        <>
          <div className="tabs" role="tablist" aria-label={translate('设备与规则')}>
            {tabs.map((t) => (
              <button
                key={t.id}
                id={`devices-tab-${t.id}`}
                type="button"
                role="tab"
                aria-selected={tab === t.id}
                tabIndex={tab === t.id ? 0 : -1}
                className={`tab${tab === t.id ? ' active' : ''}`}
                onClick={() => setTab(t.id)}
                onKeyDown={onTabKey}
              >
                {translate(t.label)} <span className="count">{t.count}</span>
              </button>
            ))}
          </div>

          {tab === 'devices' && (
            <div className="workbench">
              <aside className="device-list" aria-label={translate('设备列表')}>
                <input className="nb-input" type="search" value={query} placeholder={translate('搜索名称、IP 或 MAC')} aria-label={translate('搜索设备')} onChange={(e) => setQuery(e.target.value)} />
                <div className="list-tools">
                  <button type="button" className={`nb-button${attentionOnly ? ' primary' : ''}`} aria-pressed={attentionOnly} onClick={() => setAttentionOnly((a) => !a)}>
                    {translate('需关注 {{count}}', { count: attentionCount })}
                  </button>
                  <button type="button" className="nb-button" onClick={() => setRegistration(formFor(undefined))}>{translate('登记新设备')}</button>
                </div>
                <ul>
                  {visible.map((e) => (
                    <li key={e.id}>
                      <button type="button" className={`device-item${selected?.id === e.id ? ' active' : ''}`} aria-current={selected?.id === e.id ? 'true' : undefined} onClick={() => { setSelectedID(e.id); setRegistration(null); }}>
                        <span className="device-name">{e.name}</span>
                        <small className="nb-muted">{e.desired?.ipv4 ?? e.applied?.ipv4}</small>
                        <span className={`state state-${e.identity === 'conflict' || e.identity === 'address_changed' ? 'problem' : e.state}`}>{entryTitle(e)}</span>
                        <small className="nb-muted">
                          {translate('{{count}} 条设备分流', { count: ruleCount(draft, e) })}
                          {(e.applied?.policy_adjustments ?? []).length > 0 ? ` · ${translate('出口已调整')}` : ''}
                        </small>
                      </button>
                    </li>
                  ))}
                </ul>
              </aside>
              <div className="device-detail">
                {registration ? (
                  <Registration
                    key={registration.existingID ?? 'new'}
                    initial={registration}
                    draft={draft}
                    reply={reply}
                    context={{ topology, routerBypassReady, savedUpstream: policy?.devices.some((d) => d.id === registration.existingID && d.gateway_target === 'upstream_router') ?? false }}
                    candidates={candidates}
                    shown={shown}
                    onCancel={() => setRegistration(null)}
                    onSave={(next, id) => {
                      edit(next);
                      setSelectedID(id);
                      setRegistration(null);
                      setNotice('设备已加入本地草稿；保存后才会写入 desired 配置。');
                    }}
                  />
                ) : selected ? (
                  <DeviceDetail
                    key={selected.id}
                    entry={selected}
                    draft={draft}
                    running={running}
                    topology={topology}
                    overviewPolicies={overviewPolicies}
                    health={health}
                    tailscale={loaded?.tailscale ?? null}
                    testing={testing}
                    candidates={candidates}
                    shown={shown}
                    onDraft={edit}
                    onTest={(names) => void testHealth(names)}
                    onEditIdentity={() => selected.desired && setRegistration(formFor(selected.desired))}
                    onRebind={(address) => setRebind({ id: selected.id, name: selected.name, address })}
                    rulePreset={rulePreset}
                    onPresetUsed={() => setRulePreset(null)}
                    onRefreshNote={setRefreshNote}
                    refreshNote={refreshNote}
                    suggestRefresh={suggestRefresh}
                    refreshOverview={refresh}
                  />
                ) : null}
              </div>
            </div>
          )}
          {tab === 'rule_sets' && <RuleSetsTab draft={draft} onDraft={edit} />}
          {tab === 'templates' && (
            <TemplatesTab
              draft={draft}
              onDraft={edit}
              hasDevices={draft.devices.length > 0}
              onUseForDevice={() => {
                setRulePreset({ matchKind: 'template', target: builtInTemplateID });
                setTab('devices');
                setRegistration(null);
              }}
            />
          )}
        </>
      )}

      <MacRoutingCard
        running={running}
        health={health}
        tailscale={loaded?.tailscale ?? null}
        testing={testing}
        onTest={(names) => void testHealth(names)}
        suggestRefresh={suggestRefresh}
        openPolicies={() => navigate('policies')}
      />

      {reloadOpen && draft && (
        <Dialog title={translate('应用设备配置并重载网关？')} confirmLabel={translate('应用并重载网关')} busy={reloading} onConfirm={() => void runReload()} onCancel={() => setReloadOpen(false)}>
          <ul>
            <li>{translate('现有连接会重新建立。')}</li>
            <li>{translate('改变了固定 IPv4 的设备可能需要重新连接。')}</li>
            {topology === 'same_wifi_dhcp' && switchingRouter(draft, reply).length > 0 && (
              <li>{translate('这些设备切换了主路由直连，需要重新连接：{{names}}', { names: switchingRouter(draft, reply).join('、') })}</li>
            )}
            <li>{translate('新配置校验失败时，网关保持当前配置继续运行。')}</li>
          </ul>
        </Dialog>
      )}
      {rebind && (
        <Dialog title={translate('更新 {{name}} 的设备 IP？', { name: rebind.name })} confirmLabel={translate('使用当前 IP 并应用')} busy={reloading} onConfirm={() => void runRebind()} onCancel={() => setRebind(null)}>
          <p>{translate('固定 IPv4 将改为 {{address}}；设备 id、Profile、设备分流和出口选择保持不变。', { address: rebind.address })}</p>
          {dirty && <p>{translate('本地其他未保存的修改会一并保存。')}</p>}
          {running && <p>{translate('保存后网关会重载。')}</p>}
        </Dialog>
      )}
    </section>
  );
}

function ruleCount(draft: PolicySet, entry: DeviceEntry): number {
  const profile = draft.profiles.find((p) => p.id === (entry.desired?.profile ?? entry.applied?.profile));
  return profile?.rules?.length ?? 0;
}

// Devices whose gateway changes between the gateway and the main router on this reload.
function switchingRouter(draft: PolicySet, reply: DevicesReply | null): string[] {
  const applied = new Map((reply?.applied_devices ?? []).map((d) => [d.id, d]));
  return draft.devices
    .filter((d) => applied.has(d.id) && (d.gateway_target === 'upstream_router') !== (applied.get(d.id)!.gateway_target === 'upstream_router'))
    .map((d) => d.name || d.id);
}

interface DetailProps {
  entry: DeviceEntry;
  draft: PolicySet;
  running: boolean;
  topology: string;
  overviewPolicies: ExitGroup[];
  health: HealthSnapshot | null;
  tailscale: TailscaleRecord | null;
  testing: ReadonlySet<string>;
  candidates: string[];
  shown: (name: string) => string;
  onDraft: (next: PolicySet) => void;
  onTest: (names: string[]) => void;
  onEditIdentity: () => void;
  onRebind: (address: string) => void;
  rulePreset: Partial<RuleForm> | null;
  onPresetUsed: () => void;
  refreshNote: string;
  onRefreshNote: (note: string) => void;
  suggestRefresh: PageProps['suggestRefresh'];
  refreshOverview: () => Promise<void>;
}

function DeviceDetail(props: DetailProps) {
  const { entry, draft, running, topology, overviewPolicies, health, tailscale, testing, candidates, shown, onDraft } = props;
  const [openSlot, setOpenSlot] = useState<string | null>(null);
  const desired = entry.desired;
  const applied = entry.applied;
  const blocked = entry.identity === 'address_changed' ? '先更新 IP 绑定' : entry.identity === 'conflict' ? '先解决身份冲突' : '';
  const desiredMode = desired ? routeModeOf(desired) : undefined;
  const runningMode = applied ? routeModeOf({ gateway_target: applied.gateway_target, egress_mode: applied.configured_egress_mode || applied.egress_mode }) : undefined;
  const appliedEgress = applied?.configured_egress_mode || applied?.egress_mode;
  const slots = applied && (appliedEgress === 'dedicated' || appliedEgress === 'legacy_fallback') ? Object.entries(applied.groups ?? {}) : [];
  const groupByName = (name: string): ExitGroup => overviewPolicies.find((g) => g.name === name) ?? { name, type: 'Selector', options: [] };
  const upstreamOffered = topology === 'same_wifi_dhcp' || desired?.gateway_target === 'upstream_router';
  const addressTaken = entry.currentAddress ? draft.devices.some((d) => d.id !== entry.id && d.ipv4 === entry.currentAddress) : false;
  const refreshDisabled = !connectionRefreshOffered(entry, running);

  const refreshConnections = async () => {
    props.onRefreshNote('');
    try {
      const reply = (await api.refreshDeviceConnections(entry.id)) as { closed_connections?: number };
      const count = Number(reply.closed_connections ?? 0);
      props.onRefreshNote(count > 0 ? translate('已关闭 {{count}} 个连接，等待客户端建立新连接。', { count }) : translate('当前没有需要刷新的连接。'));
    } catch (e) {
      props.onRefreshNote(messageOf(e));
    }
  };

  return (
    <article className="card device-card" aria-labelledby={`device-${entry.id}`}>
      <header className="section-head">
        <h2 id={`device-${entry.id}`}>{entry.name}</h2>
        <span className={`state state-${entry.state}`}>{translate(entryStateLabels[entry.state])}</span>
      </header>

      {entry.identity === 'address_changed' && entry.currentAddress && (
        <div className="banner warning" role="status">
          <p>{translate('设备已识别，但 IP 已变化')}: {applied?.ipv4} → {entry.currentAddress}</p>
          {!addressTaken && desired?.ipv4 !== entry.currentAddress && (
            <button type="button" className="nb-button primary" onClick={() => props.onRebind(entry.currentAddress!)}>{translate('使用当前 IP 并应用')}</button>
          )}
          {addressTaken && <p>{translate('{{address}} 已登记给另一台设备，请先解决身份冲突。', { address: entry.currentAddress })}</p>}
        </div>
      )}
      {entry.identity === 'conflict' && <div className="banner warning" role="status"><p>{translate('身份冲突')}: {translate('该地址上出现了另一个 MAC。')}</p></div>}

      {desired && (
        <fieldset className="route-choice" disabled={Boolean(blocked)}>
          <legend>{translate('路由方式')}</legend>
          {desiredMode === 'legacy' && <p className="note warning">{translate('需要选择新的路由方式')}</p>}
          <label><input type="radio" name={`route-${entry.id}`} checked={desiredMode === 'inherit_global'} onChange={() => onDraft(setRouteMode(draft, entry.id, 'inherit_global'))} /> {translate('跟随网关规则')}</label>
          <label><input type="radio" name={`route-${entry.id}`} checked={desiredMode === 'dedicated'} onChange={() => onDraft(setRouteMode(draft, entry.id, 'dedicated'))} /> {translate('独立设备出口')}</label>
          {upstreamOffered && (
            <label><input type="radio" name={`route-${entry.id}`} checked={desiredMode === 'upstream_router'} onChange={() => onDraft(setRouteMode(draft, entry.id, 'upstream_router'))} /> {translate('IPv4 直连主路由')}</label>
          )}
        </fieldset>
      )}

      <p className="running-state">
        {runningMode ? (
          <>
            {translate('运行中')}: {translate(routeLabels[runningMode])}
            {desiredMode && desiredMode !== runningMode && (
              <span className="nb-muted"> — {translate('草稿将改为“{{desired}}”；保存并重载前仍按“{{running}}”运行。', { desired: translate(routeLabels[desiredMode]), running: translate(routeLabels[runningMode]) })}</span>
            )}
          </>
        ) : (
          <span className="nb-muted">{translate('重载后应用')}</span>
        )}
      </p>

      {slots.length > 0 && (
        <section className="exits" aria-label={translate('出口')}>
          {slots.map(([slot, groupName], index) => (
            <div key={slot}>
              {slot !== 'default' && index === slots.findIndex(([s]) => s !== 'default') && (
                <h3>{translate('规则出口（{{count}}）', { count: slots.filter(([s]) => s !== 'default').length })}</h3>
              )}
              <ExitSelector
                title={slot === 'default' ? translate('默认出口') : slot}
                group={groupByName(groupName)}
                health={health}
                tailscale={tailscale}
                testing={testing}
                resolve={(name) => resolveChain(overviewPolicies, name)}
                disabledReason={blocked}
                onTest={props.onTest}
                onAddCandidate={desired ? () => setOpenSlot(slot) : undefined}
                onSelect={async (policy) => {
                  await api.selectDevicePolicy(entry.id, slot, policy);
                  if (running) props.suggestRefresh({ key: `device:${entry.id}`, scope: 'device', deviceID: entry.id, subject: entry.name, selection: policy });
                  await props.refreshOverview();
                }}
              />
            </div>
          ))}
        </section>
      )}

      {(applied?.policy_adjustments ?? []).length > 0 && (
        <ul className="adjustments">
          {applied!.policy_adjustments!.map((a, i) => (
            <li key={i} className="note warning">{adjustmentText(a.effect, a.slot, (a.missing_targets ?? []).join(', '))}</li>
          ))}
        </ul>
      )}

      {desired && (
        <DeviceRules
          device={desired}
          draft={draft}
          candidates={candidates}
          shown={shown}
          onDraft={onDraft}
          preset={props.rulePreset}
          onPresetUsed={props.onPresetUsed}
          openSlot={openSlot}
          onSlotOpened={() => setOpenSlot(null)}
        />
      )}

      <dl className="identity">
        <dt>Profile</dt><dd>{desired?.profile ?? applied?.profile}</dd>
        <dt>ID</dt><dd>{entry.id}</dd>
        <dt>IPv4</dt><dd>{desired?.ipv4 ?? applied?.ipv4}</dd>
        <dt>MAC</dt><dd>{canonicalMAC(desired?.mac ?? applied?.mac) || translate('未登记 MAC，按 IPv4 识别')}</dd>
      </dl>
      <div className="row-actions">
        <button type="button" className="nb-button" disabled={refreshDisabled} onClick={() => void refreshConnections()}>
          {translate('刷新 {{name}} 连接', { name: entry.name })}
        </button>
        <button type="button" className="nb-button" onClick={() => window.dispatchEvent(new CustomEvent('nimbrel:navigate', { detail: `connections?owner=${encodeURIComponent(`device:${entry.id}`)}` }))}>
          {translate('查看连接')}
        </button>
        {desired && <button type="button" className="nb-button" onClick={props.onEditIdentity}>{translate('编辑身份与路由')}</button>}
        {desired && (
          <button
            type="button"
            className="nb-button danger"
            onClick={() => {
              if (window.confirm(translate('删除设备“{{name}}”吗？它的设备规则和出口选择会一并移除；保存并重载后生效。', { name: entry.name }))) onDraft(removeDevice(draft, entry.id));
            }}
          >
            {translate('删除设备')}
          </button>
        )}
      </div>
      {props.refreshNote && <p className="nb-muted" role="status">{props.refreshNote}</p>}
    </article>
  );
}
