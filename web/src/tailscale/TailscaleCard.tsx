// The gateway's own Tailscale node: a card with its state, and an editor whose suggestions come from
// the local Tailscale client. The auth key goes to the service once and is never shown again.
import { useCallback, useEffect, useState } from 'react';
import { translate } from '../i18n';
import { api } from '../release/api';
import type { Notify } from '../frame/types';
import { Dialog } from '../devices/Dialog';
import {
  adminKeysURL,
  blockingConflicts,
  canForgetIdentity,
  draftDirty,
  exampleHeadscaleURL,
  needsKey,
  normalizeExitNode,
  peerChosen,
  peerCIDRs,
  publicControlURL,
  saveLabel,
  saveRefusal,
  settingsOf,
  setExitNode,
  splitList,
  statusPill,
  tailnetSuffix,
  targetsSummary,
  togglePeer,
  toggleSubnet,
  toggleSuffix,
  usersSummary,
  type TailscaleDiscovery,
  type TailscaleRecord,
  type TailscaleSettings,
} from './tailscale';
import '../devices/devices.css';
import './tailscale.css';

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const when = (at: string | undefined) => {
  if (!at) return '';
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? '' : `${d.getMonth() + 1}/${d.getDate()} ${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

interface Props {
  gatewayRunning: boolean;
  notify: Notify;
  refreshOverview: () => Promise<void>;
}

export function TailscaleCard({ gatewayRunning, notify, refreshOverview }: Props) {
  const [record, setRecord] = useState<TailscaleRecord | null>(null);
  const [loadError, setLoadError] = useState('');
  const [devices, setDevices] = useState<string[]>([]);
  const [discovery, setDiscovery] = useState<TailscaleDiscovery | null>(null);
  const [checkedAt, setCheckedAt] = useState('');
  const [open, setOpen] = useState(false);
  const [draft, setDraft] = useState<TailscaleSettings>(() => settingsOf(null));
  const [draftRevision, setDraftRevision] = useState<string | undefined>(undefined);
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [editorError, setEditorError] = useState('');
  const [forgetOpen, setForgetOpen] = useState(false);

  const discover = useCallback(async () => {
    try {
      setDiscovery((await api.tailscaleDiscovery()) as TailscaleDiscovery);
    } catch (e) {
      setDiscovery({ available: false, error: messageOf(e) });
    }
    setCheckedAt(new Date().toISOString());
  }, []);

  // The discovery asks the local client, which can take seconds on a busy Mac; the record and the
  // devices do not wait for it.
  const load = useCallback(async () => {
    const discovered = discover();
    const [ts, dev] = await Promise.allSettled([api.tailscale(), api.devices()]);
    if (ts.status === 'fulfilled') {
      setRecord(ts.value as TailscaleRecord);
      setLoadError('');
    } else {
      setLoadError(messageOf(ts.reason));
    }
    if (dev.status === 'fulfilled') {
      const reply = dev.value as { desired_devices?: Array<{ id: string }> | null; devices?: Array<{ id: string }> | null };
      setDevices((reply.desired_devices ?? reply.devices ?? []).map((d) => d.id));
    }
    await discovered;
  }, [discover]);
  useEffect(() => {
    void load();
  }, [load]);

  const saved = settingsOf(record);
  const dirty = draftDirty(draft, saved, key);
  const conflicts = blockingConflicts(draft, discovery, gatewayRunning);
  const configured = Boolean(record?.auth_key_present || record?.identity_present || record?.settings?.enabled);

  const openEditor = (enable?: boolean) => {
    if (record?.revision !== draftRevision) {
      const next = settingsOf(record);
      next.exit_node = normalizeExitNode(next.exit_node, discovery);
      setDraft(enable ? { ...next, enabled: true } : next);
      setDraftRevision(record?.revision);
      setKey('');
    } else if (enable) {
      setDraft((d) => ({ ...d, enabled: true }));
    }
    setOpen(true);
    setEditorError('');
    void discover();
  };

  const save = async (settings: TailscaleSettings, typedKey: string) => {
    const refusal = saveRefusal(settings, record, typedKey);
    if (refusal) {
      setEditorError(refusal);
      setOpen(true);
      return;
    }
    setBusy(true);
    setEditorError('');
    try {
      const body = typedKey.trim() ? { ...settings, auth_key: typedKey.trim() } : settings;
      const reply = (await api.saveTailscale(record?.revision ?? '', body)) as TailscaleRecord;
      setRecord(reply);
      setDraft(settingsOf(reply));
      setDraftRevision(reply.revision);
      setKey('');
      setOpen(false);
      const live = Boolean(reply.gateway_active);
      notify('success', settings.enabled ? translate('Tailscale 托管出站已更新') : translate('Tailscale 已停用'),
        live ? translate('配置已验证并重载；Nimbrel 已触发 Tailscale 预热。') : translate('配置已保存，将在下次启动网关时载入并预热。'));
      void refreshOverview();
    } catch (e) {
      notify('error', translate('Tailscale 配置未应用'), messageOf(e));
      setEditorError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  const toggleEnabled = () => {
    const enable = !saved.enabled;
    if (enable && needsKey(record)) {
      openEditor(true);
      return;
    }
    void save({ ...saved, enabled: enable }, '');
  };

  const forget = async () => {
    setBusy(true);
    try {
      setRecord((await api.forgetTailscaleIdentity(record?.revision ?? '')) as TailscaleRecord);
      setForgetOpen(false);
    } catch (e) {
      notify('error', translate('未能忘记本地身份'), messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  const peers = discovery?.peers ?? [];
  const suffix = tailnetSuffix(discovery?.magic_dns_suffix);
  const subnetRoutes = [...new Set(peers.flatMap((p) => p.subnet_routes ?? []))];
  const exitPeers = peers.filter((p) => p.exit_node_option);
  const publicServer = draft.control_url === publicControlURL;
  const users = usersSummary(draft);
  const targets = targetsSummary(draft);
  const saveDisabled = busy || conflicts.length > 0 || !dirty || !draft.display_name.trim() || !draft.hostname.trim() || !draft.control_url.trim();
  // A record that came later (from a save) outdates the failed first read.
  const failed = record ? '' : loadError;
  const pending = <span className="nb-muted">…</span>;
  const source = discovery?.available && !discovery.cached ? translate('本机 App') : discovery?.cached ? translate('缓存') : translate('未发现');

  return (
    <section className="card tailscale-card" aria-labelledby="tailscale-title">
      <header className="section-head">
        <h2 id="tailscale-title">Tailscale</h2>
        <span className="chip">{statusPill(record)}</span>
      </header>
      {/* The import form sits right below this card: the rows take their place before the record
          answers, and a failed read shows in that same place, so the form never moves under a click. */}
      <div className="tailscale-summary">
        <dl className="identity" aria-busy={!record && !failed ? true : undefined} aria-hidden={failed ? true : undefined}>
          <dt>{translate('节点身份')}</dt>
          <dd>{record ? (record.identity_present ? saved.hostname : record.auth_key_present ? translate('等待首次注册') : translate('尚未配置')) : pending}</dd>
          <dt>{translate('访问目标')}</dt>
          <dd>{record ? <>{translate('{{count}} 项', { count: saved.magic_dns_suffixes.length + saved.peer_cidrs.length + saved.subnet_routes.length })}{saved.subnet_routes.length > 0 ? ` · ${saved.subnet_routes.join(', ')}` : ''}</> : pending}</dd>
          <dt>{translate('Tailnet 使用者')}</dt>
          <dd>{record ? usersSummary(saved) || translate('无') : pending}</dd>
          <dt>{translate('出站角色')}</dt>
          <dd>{record ? (record.selectable_exit ? 'Tailnet + Exit Node' : translate('仅 Tailnet')) : pending}</dd>
        </dl>
        {failed && <p className="nb-error-text" role="alert">{failed}</p>}
      </div>
      <div className="row-actions">
        <button type="button" className="nb-button" aria-expanded={open} onClick={() => (open ? setOpen(false) : openEditor())}>
          {open ? translate('收起') : configured ? translate('编辑设置') : translate('开始设置')}
        </button>
        <button type="button" className="nb-button" disabled={busy || !record} onClick={toggleEnabled}>{saved.enabled ? translate('停用') : translate('启用')}</button>
        {canForgetIdentity(record, gatewayRunning) && (
          <button type="button" className="nb-button danger" onClick={() => setForgetOpen(true)}>{translate('忘记本地身份')}</button>
        )}
      </div>

      {open && (
        <div className="tailscale-editor">
          <section className="discovery">
            <p>
              <strong>{translate('本机发现')}</strong> {source}
              {checkedAt && <small className="nb-muted"> · {when(discovery?.cached ? discovery.cached_at : checkedAt)}</small>}
              <button type="button" className="nb-button" onClick={() => void discover()}>{translate('重新检测')}</button>
            </p>
            {discovery?.error && <p className="nb-muted">{discovery.error}</p>}
            {discovery?.available && discovery.backend_state === 'Running' && (
              <p className="note warning">{translate('本机 Tailscale App 正在运行；启动网关前请先断开它，以免两者争用路由。')}</p>
            )}
            {conflicts.map((c) => (
              <p key={c.route} className="nb-error-text">{translate('子网 {{route}} 已由本机 Tailscale（{{interface}}）接管；网关运行时不能应用。', { route: c.route, interface: c.interface })}</p>
            ))}
          </section>

          <fieldset>
            <legend>{translate('连接身份')}</legend>
            <label className="field">
              <span>Auth Key</span>
              <input className="nb-input" type="password" autoComplete="off" value={key} onChange={(e) => setKey(e.target.value)} />
              <small className="nb-muted">
                {record?.identity_present ? translate('已有节点身份，通常无需填写。') : record?.auth_key_present ? translate('留空将继续使用已保存的 Key。') : translate('首次连接需要 Tailscale Auth Key。')}
                {' '}{translate('Key 只写入 root 管理的受限文件，之后不会再显示。')}
              </small>
            </label>
            {publicServer ? (
              <ul className="hints">
                <li><a href={adminKeysURL} target="_blank" rel="noreferrer">{translate('在 Tailscale 管理后台生成 Auth Key')}</a></li>
                <li>{translate('保持 Reusable 与 Ephemeral 关闭。')}</li>
                <li>{translate('生成后立即复制，页面关闭后无法再次查看。')}</li>
              </ul>
            ) : (
              <p className="nb-muted">{translate('请在你的控制服务器上创建 pre-auth key。')}</p>
            )}
          </fieldset>

          <fieldset>
            <legend>{translate('访问哪些 Tailnet 资源')}</legend>
            {peers.map((p) => (
              <label key={p.id ?? p.name} className="check">
                <input type="checkbox" checked={peerChosen(draft, p)} disabled={peerCIDRs(p).length === 0} onChange={(e) => setDraft(togglePeer(draft, p, e.target.checked))} />
                {p.name} <small className="nb-muted">{(p.tailscale_ips ?? []).join(', ')}{p.online ? '' : ` · ${translate('离线')}`}</small>
              </label>
            ))}
            {suffix && (
              <label className="check">
                <input type="checkbox" checked={draft.magic_dns_suffixes.includes(suffix)} onChange={(e) => setDraft(toggleSuffix(draft, suffix, e.target.checked))} />
                {translate('允许所有 MagicDNS 名称')} <small className="nb-muted">{suffix}</small>
              </label>
            )}
            {subnetRoutes.map((route) => (
              <label key={route} className="check">
                <input type="checkbox" checked={draft.subnet_routes.includes(route)} onChange={(e) => setDraft(toggleSubnet(draft, route, e.target.checked))} />
                {route}
              </label>
            ))}
          </fieldset>

          <fieldset>
            <legend>{translate('允许谁使用')}</legend>
            <label className="check"><input type="checkbox" checked={draft.allow_mac} onChange={(e) => setDraft({ ...draft, allow_mac: e.target.checked })} /> {translate('这台 Mac')}</label>
            <label className="check"><input type="radio" name="ts-devices" checked={!draft.allow_all_devices && draft.allowed_devices.length === 0} onChange={() => setDraft({ ...draft, allow_all_devices: false, allowed_devices: [] })} /> {translate('不允许')}</label>
            <label className="check"><input type="radio" name="ts-devices" checked={!draft.allow_all_devices && draft.allowed_devices.length > 0} onChange={() => setDraft({ ...draft, allow_all_devices: false, allowed_devices: devices.slice(0, 1) })} disabled={devices.length === 0} /> {translate('指定设备')}</label>
            <label className="check"><input type="radio" name="ts-devices" checked={draft.allow_all_devices} onChange={() => setDraft({ ...draft, allow_all_devices: true, allowed_devices: [] })} /> {translate('全部已注册')}</label>
            {!draft.allow_all_devices && draft.allowed_devices.length > 0 && devices.map((id) => (
              <label key={id} className="check">
                <input type="checkbox" checked={draft.allowed_devices.includes(id)} onChange={(e) => setDraft({ ...draft, allowed_devices: e.target.checked ? [...draft.allowed_devices, id] : draft.allowed_devices.filter((d) => d !== id) })} />
                {id}
              </label>
            ))}
          </fieldset>

          <fieldset>
            <legend>{translate('公网出口（可选）')}</legend>
            <select className="nb-input" aria-label="Exit Node" value={draft.exit_node} onChange={(e) => setDraft(setExitNode(draft, e.target.value))}>
              <option value="">{translate('不使用 Exit Node')}</option>
              {exitPeers.map((p) => {
                const value = normalizeExitNode(p.name ?? '', discovery);
                return <option key={value} value={value}>{p.name} · {value}</option>;
              })}
              {draft.exit_node && !exitPeers.some((p) => normalizeExitNode(p.name ?? '', discovery) === draft.exit_node) && <option value={draft.exit_node}>{draft.exit_node}</option>}
            </select>
            {draft.exit_node && (
              <label className="check"><input type="checkbox" checked={draft.exit_node_allow_lan_access} onChange={(e) => setDraft({ ...draft, exit_node_allow_lan_access: e.target.checked })} /> {translate('使用 Exit Node 时保留本地 LAN 访问')}</label>
            )}
          </fieldset>

          <details>
            <summary>{translate('高级手动配置')}</summary>
            <div className="field-grid">
              <label className="field"><span>{translate('显示名称')}</span><input className="nb-input" value={draft.display_name} onChange={(e) => setDraft({ ...draft, display_name: e.target.value })} /></label>
              <label className="field"><span>{translate('节点主机名')}</span><input className="nb-input" value={draft.hostname} onChange={(e) => setDraft({ ...draft, hostname: e.target.value.toLowerCase().replace(/[^a-z0-9-]/g, '') })} /></label>
            </div>
            <div className="segmented" role="radiogroup" aria-label={translate('控制平面')}>
              <button type="button" role="radio" aria-checked={publicServer} className={`nb-button${publicServer ? ' primary' : ''}`} onClick={() => setDraft({ ...draft, control_url: publicControlURL })}>Tailscale</button>
              <button type="button" role="radio" aria-checked={!publicServer} className={`nb-button${!publicServer ? ' primary' : ''}`} onClick={() => publicServer && setDraft({ ...draft, control_url: exampleHeadscaleURL })}>Headscale</button>
            </div>
            <label className="field"><span>{translate('控制服务器 URL')}</span><input className="nb-input" value={draft.control_url} onChange={(e) => setDraft({ ...draft, control_url: e.target.value })} /></label>
            <ListField label={translate('MagicDNS 后缀')} value={draft.magic_dns_suffixes} onChange={(v) => setDraft({ ...draft, magic_dns_suffixes: v })} />
            <ListField label={translate('节点 IP / CIDR')} value={draft.peer_cidrs} onChange={(v) => setDraft({ ...draft, peer_cidrs: v })} />
            <ListField label={translate('远端子网')} value={draft.subnet_routes} onChange={(v) => setDraft({ ...draft, subnet_routes: v, accept_routes: v.length > 0 ? true : draft.accept_routes })} />
            <label className="field"><span>{translate('手动 Exit Node')}</span><input className="nb-input" value={draft.exit_node} onChange={(e) => setDraft(setExitNode(draft, e.target.value.trim()))} /></label>
            <label className="check">
              <input type="checkbox" checked={draft.accept_routes} disabled={draft.subnet_routes.length > 0} onChange={(e) => setDraft({ ...draft, accept_routes: e.target.checked })} />
              {translate('接受 Tailnet 公布的子网路由')}
            </label>
          </details>

          <footer className="tailscale-footer">
            <label className="check"><input type="checkbox" checked={draft.enabled} onChange={(e) => setDraft({ ...draft, enabled: e.target.checked })} /> {translate('保存后启用')}</label>
            <p className="nb-muted">
              {users || translate('尚未授权使用者')} → {targets || translate('尚未选择 Tailnet 访问目标')}
            </p>
            {editorError && <p className="nb-error-text" role="alert">{editorError}</p>}
            <div className="form-actions">
              <button type="button" className="nb-button primary" disabled={saveDisabled} onClick={() => void save(draft, key)}>{saveLabel(draft, gatewayRunning)}</button>
              <button type="button" className="nb-button" disabled={busy || !dirty} onClick={() => { setDraft(saved); setKey(''); setEditorError(''); }}>{translate('撤销修改')}</button>
            </div>
          </footer>
        </div>
      )}

      {forgetOpen && (
        <Dialog title={translate('忘记本地身份')} confirmLabel={translate('忘记本地身份')} busy={busy} onConfirm={() => void forget()} onCancel={() => setForgetOpen(false)}>
          <ul>
            <li>{translate('这会删除网关保存的 Tailscale 节点状态。')}</li>
            <li>{translate('已保存的 Key 会保留；一次性或已过期的 Key 需要替换。')}</li>
            <li>{translate('Tailnet 管理后台会保留旧设备，需要时请在那里删除。')}</li>
            <li>{translate('仅在网关停止且 Tailscale 停用时可用。')}</li>
          </ul>
        </Dialog>
      )}
    </section>
  );
}

function ListField({ label, value, onChange }: { label: string; value: string[]; onChange: (v: string[]) => void }) {
  const [text, setText] = useState(value.join(', '));
  useEffect(() => setText(value.join(', ')), [value]);
  return (
    <label className="field">
      <span>{label}</span>
      <input className="nb-input" value={text} onChange={(e) => setText(e.target.value)} onBlur={() => onChange(splitList(text))} />
    </label>
  );
}
