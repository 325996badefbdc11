// The global profile overlay: the user's own rules and proxies laid over whichever source runs, in
// a guided form or as expert YAML. Saving only stores a draft; a source card applies it.
import { useEffect, useMemo, useRef, useState } from 'react';
import { translate } from '../i18n';
import { api } from '../release/api';
import type { NavigationTarget, PageId } from '../frame/pages';
import type { Notify } from '../frame/types';
import { Select } from '../select/Select';
import { Switch } from '../select/Switch';
import { Dialog } from './Dialog';
import {
  expertOperationCount,
  manualProxy,
  normalizeRuleLines,
  overlayStatus,
  proxyNameConflict,
  proxySummary,
  sameDocument,
  type Inventory,
  type ManualProxyForm,
  type OverlayDocument,
  type OverlayRecord,
  type Source,
  type SourceDiff,
} from './model';
import { disablesTLSVerification, parseShareLinks, shareLinkErrorText, type Proxy } from './shareLinks';

interface DNSReference {
  field?: string;
  source?: string;
  service?: string;
  target?: string;
  overrides?: { target?: string };
  effective?: string;
}

interface Preview {
  validation?: string;
  source_yaml?: string;
  overlay_yaml?: string;
  effective_profile_yaml?: string;
  final_mihomo_yaml?: string;
  effective_inventory?: Inventory;
  diff?: SourceDiff & { rule_count_delta?: number };
  dns_references?: DNSReference[];
}

type Tab = 'summary' | 'source' | 'overlay' | 'effective' | 'final';
const tabs: Array<[Tab, string]> = [
  ['summary', '变化摘要'],
  ['source', '原始来源'],
  ['overlay', '附加配置'],
  ['effective', '有效来源'],
  ['final', '最终 mihomo'],
];

const emptyForm: ManualProxyForm = { name: '', type: 'http', server: '', port: '', username: '', password: '' };
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const clone = <T,>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
const signed = (n: number) => (n > 0 ? `+${n}` : String(n));

interface OverlayEditorProps {
  record: OverlayRecord | null;
  sources: readonly Source[];
  onSaved: (record: OverlayRecord) => void;
  notify: Notify;
  navigate: (page: PageId, target?: NavigationTarget) => boolean;
}

export function OverlayEditor({ record, sources, onSaved, notify, navigate }: OverlayEditorProps) {
  const [working, setWorking] = useState<OverlayDocument>({});
  const [yaml, setYaml] = useState('');
  const [rulesText, setRulesText] = useState('');
  const [mode, setMode] = useState<'guided' | 'yaml'>('guided');
  const [saving, setSaving] = useState(false);
  const [previewSource, setPreviewSource] = useState('');
  const [previewing, setPreviewing] = useState(false);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [tab, setTab] = useState<Tab>('summary');
  const [shareText, setShareText] = useState('');
  const [shareErrors, setShareErrors] = useState<string[]>([]);
  const [form, setForm] = useState<ManualProxyForm>(emptyForm);

  // The record the edits started from: saving names its revision, so a change saved elsewhere in
  // the meantime is refused by the service instead of being overwritten.
  const base = useRef<OverlayRecord | null>(null);
  const seen = useRef<OverlayRecord | null>(null);
  const editing = useRef({ working, yaml, mode });
  editing.current = { working, yaml, mode };
  const adopt = (next: OverlayRecord) => {
    base.current = next;
    seen.current = next;
    setWorking(clone(next.document));
    setYaml(next.yaml);
    setRulesText((next.document.rules?.prepend ?? []).join('\n'));
  };
  // A new record replaces the working copy unless the user has edited it; unsaved edits are never
  // wiped by a background reload.
  useEffect(() => {
    if (!record || seen.current === record) return;
    seen.current = record;
    const from = base.current;
    const { working: w, yaml: y, mode: m } = editing.current;
    const untouched = from === null || (m === 'guided' ? sameDocument(w, from.document) : y === from.yaml);
    if (untouched) adopt(record);
    else if (from.revision === record.revision) base.current = record;
  }, [record]);

  const standalone = !sources.some((s) => s.desired || s.applied);
  const previewable = sources;
  useEffect(() => {
    if (previewable.length > 0 && !previewable.some((s) => s.id === previewSource)) setPreviewSource(previewable[0].id);
  }, [previewable, previewSource]);

  const dirty = useMemo(() => {
    if (!record) return false;
    return mode === 'guided' ? !sameDocument(working, record.document) : yaml !== record.yaml;
  }, [record, working, yaml, mode]);

  if (!record) {
    return (
      <details className="src-panel src-section">
        <summary>{translate('高级：全局附加配置')}</summary>
        <p className="nb-muted">{translate('正在读取全局附加配置…')}</p>
      </details>
    );
  }

  const proxies = working.proxies?.add ?? [];
  const setProxies = (next: Proxy[]) => setWorking((w) => ({ ...w, proxies: { ...w.proxies, add: next } }));
  const compatible = sources.filter((s) => s.overlay_compatible !== false).length;

  const addFromLinks = () => {
    const { proxies: parsed, errors } = parseShareLinks(shareText);
    if (errors.length > 0) {
      setShareErrors(errors.map(shareLinkErrorText));
      return;
    }
    const conflict = proxyNameConflict(proxies, parsed);
    if (conflict) {
      setShareErrors([conflict]);
      return;
    }
    setShareErrors([]);
    if (parsed.length === 0) return;
    setProxies([...proxies, ...parsed]);
    setShareText('');
  };

  const manual = manualProxy(form);
  const addManual = () => {
    if (!manual) return;
    const conflict = proxyNameConflict(proxies, [manual]);
    if (conflict) {
      setShareErrors([conflict]);
      return;
    }
    setShareErrors([]);
    setProxies([...proxies, manual]);
    setForm(emptyForm);
  };

  const switchMode = (next: 'guided' | 'yaml') => {
    if (next === mode) return;
    if (dirty) {
      notify('error', translate('附加配置未完成'), translate('请先保存或撤销当前编辑，再切换编辑模式。'));
      return;
    }
    setMode(next);
  };

  const revert = () => {
    adopt(record);
    setShareErrors([]);
  };

  const save = async () => {
    setSaving(true);
    try {
      const reply = (mode === 'guided'
        ? await api.saveProfileOverlayDocument(working, (base.current ?? record).revision)
        : await api.saveProfileOverlayYAML(yaml, (base.current ?? record).revision)) as unknown as OverlayRecord;
      adopt(reply);
      onSaved(reply);
      const enabled = Boolean(reply.document?.enabled);
      const message = !enabled
        ? '全局附加配置已关闭；下次启动或应用来源时会移除它。'
        : standalone
          ? '无需导入来源，可以直接预览或启动这份配置。'
          : '网关停止时可先预览组合结果；运行中请在来源卡片上应用并重载。';
      notify('success', translate('草稿已保存'), translate(message));
    } catch (error) {
      notify('error', translate('附加配置未完成'), messageOf(error));
    } finally {
      setSaving(false);
    }
  };

  const openPreview = async () => {
    setPreviewing(true);
    try {
      setPreview((await api.sourcePreview(previewSource)) as Preview);
      setTab('summary');
    } catch (error) {
      notify('error', translate('操作未完成'), messageOf(error));
    } finally {
      setPreviewing(false);
    }
  };

  const status = overlayStatus(record);
  return (
    <details className="src-panel src-section" id="profile-overlay">
      <summary>
        {translate('高级：全局附加配置')}
        <span className={`src-pill ${status === '运行中' ? 'good' : status === '未启用' ? 'plain' : 'pending'}`}>{translate(status)}</span>
      </summary>
      <p className="nb-muted">{translate('把自己的规则、节点和专家修改叠加到正在使用的来源上；没有来源时，会在内置最小配置上组成完整策略。')}</p>

      <div className="src-overlay-summary">
        <label className="src-switch-row">
          <Switch
            label={translate('全局应用')}
            checked={Boolean(working.enabled)}
            disabled={saving || mode === 'yaml'}
            onChange={(enabled) => setWorking((w) => ({ ...w, enabled }))}
          />
          {translate('全局应用')}
        </label>
        <dl className="src-counts">
          <div>
            <dt>{translate('自定义规则')}</dt>
            <dd>{working.rules?.prepend?.length ?? 0}</dd>
          </div>
          <div>
            <dt>{translate('自定义节点')}</dt>
            <dd>{proxies.length}</dd>
          </div>
          <div>
            <dt>{translate('专家操作')}</dt>
            <dd>{expertOperationCount(working)}</dd>
          </div>
          <div>
            <dt>{translate('组合基础')}</dt>
            <dd>{standalone ? translate('内置配置') : `${compatible}/${sources.length}`}</dd>
          </div>
        </dl>
      </div>

      <div className="src-mode" role="group" aria-label={translate('编辑模式')}>
        <button type="button" className={`nb-button${mode === 'guided' ? ' selected' : ''}`} aria-pressed={mode === 'guided'} onClick={() => switchMode('guided')}>
          {translate('引导编辑')}
        </button>
        <button type="button" className={`nb-button${mode === 'yaml' ? ' selected' : ''}`} aria-pressed={mode === 'yaml'} onClick={() => switchMode('yaml')}>
          {translate('专家 Overlay YAML')} · {expertOperationCount(record.document)}
        </button>
      </div>

      {mode === 'guided' ? (
        <div className="src-guided">
          <label className="nb-field">
            <span>{translate('高优先级自定义规则')}</span>
            <textarea
              rows={6}
              value={rulesText}
              spellCheck={false}
              disabled={saving}
              placeholder={'DOMAIN-SUFFIX,example.com,DIRECT\nRULE-SET,my-ads,REJECT'}
              onChange={(e) => {
                setRulesText(e.target.value);
                const prepend = normalizeRuleLines(e.target.value);
                setWorking((w) => ({ ...w, rules: { ...w.rules, prepend } }));
              }}
            />
            <small className="nb-muted">{translate('每行一条规则，排在订阅规则之前；空行和重复行会被忽略。')}</small>
          </label>

          <h3>{translate('自定义节点')}</h3>
          {proxies.length === 0 ? (
            <p className="nb-muted">{translate('尚未添加自定义节点。')}</p>
          ) : (
            <ul className="src-proxies">
              {proxies.map((proxy, index) => (
                <li key={`${String(proxy.name)}-${index}`}>
                  <span>{proxySummary(proxy)}</span>
                  {disablesTLSVerification(proxy) && (
                    <span className="src-warning" role="note">
                      {translate('已关闭 TLS 证书校验，流量可能被中间人读取或篡改')}
                    </span>
                  )}
                  <button type="button" className="nb-button small" disabled={saving} onClick={() => setProxies(proxies.filter((_, i) => i !== index))}>
                    {translate('移除')}
                  </button>
                </li>
              ))}
            </ul>
          )}

          <label className="nb-field">
            <span>{translate('分享链接')}</span>
            <textarea
              rows={4}
              value={shareText}
              spellCheck={false}
              disabled={saving}
              placeholder={'vless://…\nhy2://…\nss://…'}
              onChange={(e) => setShareText(e.target.value)}
            />
            <small className="nb-muted">{translate('每行一个链接，支持 ss、vmess、vless、trojan、hysteria2、http(s) 与 socks5。')}</small>
          </label>
          {shareErrors.length > 0 && (
            <div className="nb-error-text src-errors" role="alert">
              {shareErrors.map((text) => (
                <p key={text}>{text}</p>
              ))}
            </div>
          )}
          <button type="button" className="nb-button" disabled={saving || !shareText.trim()} onClick={addFromLinks}>
            {translate('解析并添加')}
          </button>

          <fieldset className="src-manual">
            <legend>{translate('手工添加 HTTP / SOCKS5')}</legend>
            <label className="nb-field">
              <span>{translate('名称')}</span>
              <input value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
            </label>
            <div className="nb-field">
              <span>{translate('类型')}</span>
              <Select
                label={translate('类型')}
                value={form.type}
                options={[
                  { value: 'http', label: 'HTTP' },
                  { value: 'socks5', label: 'SOCKS5' },
                ]}
                onChange={(type) => setForm({ ...form, type })}
              />
            </div>
            <label className="nb-field">
              <span>{translate('服务器')}</span>
              <input value={form.server} onChange={(e) => setForm({ ...form, server: e.target.value })} spellCheck={false} />
            </label>
            <label className="nb-field">
              <span>{translate('端口')}</span>
              <input value={form.port} inputMode="numeric" onChange={(e) => setForm({ ...form, port: e.target.value })} />
            </label>
            <label className="nb-field">
              <span>{translate('用户名（可选）')}</span>
              <input value={form.username} autoComplete="off" onChange={(e) => setForm({ ...form, username: e.target.value })} />
            </label>
            <label className="nb-field">
              <span>{translate('密码（可选）')}</span>
              <input type="password" value={form.password} autoComplete="new-password" onChange={(e) => setForm({ ...form, password: e.target.value })} />
            </label>
            <button type="button" className="nb-button" disabled={saving || !manual} onClick={addManual}>
              {translate('添加节点')}
            </button>
          </fieldset>
        </div>
      ) : (
        <div className="src-expert">
          <label className="nb-field">
            <span>{translate('专家 Overlay YAML')}</span>
            <textarea rows={24} value={yaml} spellCheck={false} disabled={saving} onChange={(e) => setYaml(e.target.value)} className="src-code" />
          </label>
          <p className="nb-muted">{translate('不能设置 mixed-port、TUN、Controller、LAN binding，也不能覆盖 DNS 的监听、IPv6、模式或 Fake-IP 地址段。')}</p>
        </div>
      )}

      <h3>{translate('来源兼容性')}</h3>
      {standalone ? (
        <p className="src-chips">
          <span className="src-chip ok">{translate('独立配置')}</span>
          <span className="nb-muted">{translate('无需导入来源')}</span>
        </p>
      ) : (
        <p className="src-chips">
          {sources.map((s) => (
            <span key={s.id} className={`src-chip ${s.overlay_compatible === false ? 'bad' : 'ok'}`} title={s.overlay_validation}>
              {s.name}
            </span>
          ))}
        </p>
      )}

      <div className="src-preview-row">
        {standalone ? (
          <>
            <button type="button" className="nb-button" disabled={dirty} onClick={() => navigate('policies')}>
              {translate('前往策略页预览')}
            </button>
            {dirty && <small className="nb-muted">{translate('请先保存草稿，再预览或启动这份配置。')}</small>}
          </>
        ) : (
          <>
            <Select
              label={translate('预览来源')}
              value={previewSource}
              options={previewable.map((s) => ({ value: s.id, label: s.name + (s.overlay_compatible === false ? translate(' · 存在冲突') : '') }))}
              onChange={setPreviewSource}
              disabled={saving || previewable.length === 0}
            />
            <button type="button" className="nb-button" disabled={saving || previewing || !previewSource || dirty} onClick={() => void openPreview()}>
              {previewing ? translate('正在生成…') : translate('查看组合结果')}
            </button>
            {dirty && <small className="nb-muted">{translate('保存草稿后才能生成权威预览。')}</small>}
          </>
        )}
      </div>

      <div className="src-savebar">
        <span className={dirty ? 'src-dirty' : 'nb-muted'}>{dirty ? translate('有未保存的附加配置修改') : translate(record.validation ?? '')}</span>
        <button type="button" className="nb-button" disabled={!dirty || saving} onClick={revert}>
          {translate('撤销修改')}
        </button>
        <button type="button" className="nb-button primary" disabled={!dirty || saving} onClick={() => void save()}>
          {saving ? translate('正在保存…') : translate('保存附加配置草稿')}
        </button>
      </div>

      {preview && (
        <Dialog title={translate('最终配置预览')} onClose={() => setPreview(null)} wide>
          <p className="nb-muted">{translate(preview.validation ?? '')}</p>
          <div className="src-tabs" role="tablist">
            {tabs.map(([id, label]) => (
              <button key={id} type="button" role="tab" aria-selected={tab === id} className={`nb-button small${tab === id ? ' selected' : ''}`} onClick={() => setTab(id)}>
                {translate(label)}
              </button>
            ))}
          </div>
          {tab === 'summary' ? (
            <PreviewSummary preview={preview} />
          ) : (
            <pre className="src-code src-yaml" tabIndex={0}>
              {tab === 'source' ? preview.source_yaml : tab === 'overlay' ? preview.overlay_yaml : tab === 'effective' ? preview.effective_profile_yaml : preview.final_mihomo_yaml}
            </pre>
          )}
          <p className="nb-muted src-note">{translate('预览可能包含节点参数，请勿随意分享。')}</p>
          <div className="src-dialog-actions">
            <button type="button" className="nb-button primary" onClick={() => setPreview(null)}>
              {translate('完成')}
            </button>
          </div>
        </Dialog>
      )}
    </details>
  );
}

function PreviewSummary({ preview }: { preview: Preview }) {
  const diff = preview.diff ?? {};
  const count = (list?: string[]) => list?.length ?? 0;
  const sourceLabel = (source?: string) =>
    source === 'subscription' ? translate('订阅') : source === 'global-overlay' ? translate('全局附加配置') : translate('受管');
  return (
    <div className="src-preview-summary">
      <dl className="src-counts">
        <div>
          <dt>{translate('节点')}</dt>
          <dd>
            +{count(diff.proxies_added)} / -{count(diff.proxies_removed)}
          </dd>
        </div>
        <div>
          <dt>{translate('策略组')}</dt>
          <dd>
            +{count(diff.groups_added)} / -{count(diff.groups_removed)}
          </dd>
        </div>
        <div>
          <dt>{translate('规则变化')}</dt>
          <dd>{signed(diff.rule_count_delta ?? 0)}</dd>
        </div>
        <div>
          <dt>{translate('最终规则数')}</dt>
          <dd>{preview.effective_inventory?.rule_count ?? 0}</dd>
        </div>
      </dl>
      <p>
        <strong>{translate('组合顺序')}</strong> {translate('Nimbrel 系统与设备规则 → 高优先级自定义规则 → 订阅规则 → 专家低优先级规则 → 最终 MATCH')}
      </p>
      {(preview.dns_references ?? []).length > 0 && (
        <>
          <h3>{translate('DNS 引用')}</h3>
          <ul className="src-refs">
            {(preview.dns_references ?? []).map((ref, index) => (
              <li key={`${ref.field}-${index}`}>
                <code>{ref.field}</code> · {sourceLabel(ref.source)} · {ref.service === 'self' ? translate('本机解析') : translate('独立解析器')}: {ref.target}
                {ref.overrides?.target && ` (${translate('覆盖为')} ${ref.overrides.target})`}
                {ref.effective && ref.effective !== ref.target && ` → ${ref.effective}`}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
