// The custom DNS draft: fixed host addresses and per-domain upstream resolvers, edited as YAML,
// imported from hosts files, previewed against the whole candidate configuration and applied
// through the sources page's apply dialog. Unsaved edits hold the page (and the navigation guard).
import { useEffect, useRef, useState } from 'react';
import { callDesktop, isDesktop } from '../desktop';
import { translate } from '../i18n';
import { api } from '../release/api';
import type { NavigationTarget, PageId } from '../frame/pages';
import type { Notify } from '../frame/types';
import { Switch } from '../select/Switch';
import { customDNSPill, readImportFile, sameDocument, type CustomDNSDocument, type CustomDNSRecord } from './model';

interface Change {
  field?: string;
  before?: string;
  after?: string;
}

interface DNSPreview {
  mac_ready?: boolean;
  downstream_ready?: boolean;
  blockers?: string[];
  warnings?: string[];
  changes?: Change[];
  managed_changes?: Change[];
  base_yaml?: string;
  overlay_yaml?: string;
  final_yaml?: string;
  dns_references?: Array<{ field?: string; target?: string; effective?: string; source?: string }>;
}

interface ImportPreview {
  name: string;
  document: CustomDNSDocument;
  sections: string[];
}

export const exampleCustomDNS = `# Nimbrel custom DNS example: only the hosts and dns sections are read.
hosts:
  nas.home.arpa: 192.168.50.20
dns:
  use-hosts: true
  nameserver-policy:
    "+.corp.example.com": 10.20.0.53
  fake-ip-filter-mode: blacklist
  fake-ip-filter:
    - "+.corp.example.com"
`;

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

async function saveTextFile(filename: string, text: string) {
  if (isDesktop()) {
    await callDesktop('save-dns-file', { filename, text });
    return;
  }
  const url = URL.createObjectURL(new Blob([text], { type: 'text/yaml;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = filename;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

interface CustomDNSEditorProps {
  record: CustomDNSRecord | null;
  loadError: string;
  running: boolean;
  // The status's gateway word, for the pill.
  gateway: string;
  busy: boolean;
  applying: boolean;
  offersApply: boolean;
  applyImpossible: boolean;
  onRecord: (record: CustomDNSRecord) => void;
  onDirty: (dirty: boolean) => void;
  onApply: () => void;
  notify: Notify;
  navigate: (page: PageId, target?: NavigationTarget) => boolean;
}

export function CustomDNSEditor(props: CustomDNSEditorProps) {
  const { record, loadError, running, gateway, busy, applying, offersApply, applyImpossible, onRecord, onDirty, onApply, notify, navigate } = props;
  const [working, setWorking] = useState<CustomDNSDocument | null>(null);
  const [workingBusy, setWorkingBusy] = useState(false);
  const [importPreview, setImportPreview] = useState<ImportPreview | null>(null);
  const [preview, setPreview] = useState<DNSPreview | null>(null);
  const [open, setOpen] = useState(() => window.location.hash === '#custom-dns');
  const section = useRef<HTMLDetailsElement>(null);
  const hostsInput = useRef<HTMLInputElement>(null);
  const yamlInput = useRef<HTMLInputElement>(null);
  const saved = useRef<CustomDNSDocument | null>(null);
  // The revision the edits started from: saving names it, so a draft saved elsewhere meanwhile is
  // refused by the service instead of being overwritten.
  const baseRevision = useRef('');
  const workingRef = useRef(working);
  workingRef.current = working;

  // A fresh record from the service is taken over only while the user has not edited: a background
  // reload must never wipe a draft in progress.
  useEffect(() => {
    if (!record) return;
    const previous = saved.current;
    saved.current = record.document;
    if (workingRef.current === null || sameDocument(workingRef.current, previous)) {
      baseRevision.current = record.revision;
      setWorking({ ...record.document });
    }
  }, [record]);

  const dirty = Boolean(record && working && !sameDocument(working, record.document));
  useEffect(() => onDirty(dirty), [dirty, onDirty]);

  // "#custom-dns" opens the editor, also when the desktop navigates here while the page is open.
  useEffect(() => {
    const follow = () => {
      if (window.location.hash !== '#custom-dns') return;
      setOpen(true);
      requestAnimationFrame(() => {
        section.current?.scrollIntoView?.({ block: 'start' });
        section.current?.querySelector<HTMLElement>('summary')?.focus();
      });
    };
    // The frame sets the hash after the navigation event has reached every listener.
    const afterNavigate = () => window.setTimeout(follow, 0);
    follow();
    window.addEventListener('hashchange', follow);
    window.addEventListener('nimbrel:navigate', afterNavigate);
    return () => {
      window.removeEventListener('hashchange', follow);
      window.removeEventListener('nimbrel:navigate', afterNavigate);
    };
  }, []);

  const locked = busy || applying || workingBusy || importPreview !== null;
  const pill = customDNSPill(record, loadError, dirty, gateway);

  const act = async (action: () => Promise<void>) => {
    setWorkingBusy(true);
    try {
      await action();
    } catch (error) {
      notify('error', translate('操作未完成'), messageOf(error));
    } finally {
      setWorkingBusy(false);
    }
  };

  const importFile = (file: File, format: 'hosts' | 'yaml') =>
    act(async () => {
      const read = await readImportFile(file);
      if ('error' in read) throw new Error(read.error);
      if (!working) return;
      const reply = (await api.importCustomDNS(working, format, read.text)) as { document: CustomDNSDocument; sections?: string[] };
      setImportPreview({ name: file.name, document: reply.document, sections: reply.sections ?? [] });
    });

  const exportDraft = () =>
    act(async () => {
      if (!working) return;
      const reply = (await api.importCustomDNS(working, 'yaml', working.yaml)) as { document: CustomDNSDocument };
      await saveTextFile('custom-dns.yaml', reply.document.yaml);
    });

  const reload = () =>
    act(async () => {
      const next = (await api.customDNS()) as unknown as CustomDNSRecord;
      saved.current = next.document;
      baseRevision.current = next.revision;
      setWorking({ ...next.document });
      onRecord(next);
    });

  const save = () =>
    act(async () => {
      if (!working || !record) return;
      const next = (await api.saveCustomDNS(working, baseRevision.current || record.revision)) as unknown as CustomDNSRecord;
      saved.current = next.document;
      baseRevision.current = next.revision;
      setWorking({ ...next.document });
      onRecord(next);
      notify('success', translate('草稿已保存'), translate('草稿已保存，运行中的 DNS 配置未改变。'));
    });

  const runPreview = () =>
    act(async () => {
      if (!working) return;
      setPreview((await api.previewCustomDNS(working)) as DNSPreview);
    });

  const showApplyBox = Boolean(record) && (dirty || offersApply || !record!.desired || (record!.document.enabled && !record!.applied));

  return (
    <details
      ref={section}
      id="custom-dns"
      className="src-panel src-section"
      open={open}
      onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}
    >
      <summary>
        {translate('自定义 DNS')}
        <span className={`src-pill ${pill === '已应用' ? 'good' : pill === '状态未知' ? 'bad' : 'pending'}`}>{translate(pill)}</span>
        {record && <small className="nb-muted">{translate('{{hosts}} 个映射 · {{policies}} 个上游策略', { hosts: record.hosts ?? 0, policies: record.policies ?? 0 })}</small>}
      </summary>
      <p className="nb-muted">{translate('固定域名地址，或为指定域名设置 DNS 上游。')}</p>
      {loadError && (
        <p className="nb-error-text" role="alert">
          {loadError}
        </p>
      )}
      {working && (
        <>
          <label className="src-switch-row">
            <Switch
              label={translate('启用自定义 DNS')}
              checked={working.enabled}
              disabled={locked}
              onChange={(enabled) => setWorking({ ...working, enabled })}
            />
            {translate('启用自定义 DNS')}
            <small className="nb-muted">{translate(working.enabled ? '草稿已启用' : '草稿已禁用')}</small>
          </label>
          <label className="nb-field">
            <span>
              {translate('自定义 DNS YAML')} <small className="nb-muted">{translate('仅支持 hosts / dns 区块')} · YAML · UTF-8</small>
            </span>
            <textarea
              className="src-code"
              rows={12}
              spellCheck={false}
              value={working.yaml}
              disabled={locked}
              onChange={(e) => setWorking({ ...working, yaml: e.target.value })}
            />
          </label>
          <div className="src-toolbar">
            <input ref={hostsInput} type="file" hidden aria-label={translate('导入 hosts')} onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = '';
              if (file) void importFile(file, 'hosts');
            }} />
            <input ref={yamlInput} type="file" hidden accept=".yaml,.yml,text/yaml" aria-label={translate('导入 YAML')} onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = '';
              if (file) void importFile(file, 'yaml');
            }} />
            <button type="button" className="nb-button" disabled={locked} onClick={() => hostsInput.current?.click()}>
              {translate('导入 hosts')}
            </button>
            <button type="button" className="nb-button" disabled={locked} onClick={() => yamlInput.current?.click()}>
              {translate('导入 YAML')}
            </button>
            <button type="button" className="nb-button" disabled={locked} onClick={() => void act(() => saveTextFile('custom-dns-example.yaml', exampleCustomDNS))}>
              {translate('下载示例')}
            </button>
            <button type="button" className="nb-button" disabled={locked} onClick={() => void exportDraft()}>
              {translate('导出草稿')}
            </button>
            <button type="button" className="nb-button" disabled={locked} onClick={() => void reload()}>
              {translate('重新载入草稿')}
            </button>
            <button type="button" className="nb-button" disabled={locked} onClick={() => void runPreview()}>
              {translate('预览')}
            </button>
            <button type="button" className="nb-button primary" disabled={locked || !dirty} onClick={() => void save()}>
              {translate('保存草稿')}
            </button>
          </div>

          {importPreview && (
            <div className="src-import-preview" role="region" aria-label={translate('导入预览')}>
              <p>{translate('文件 {{name}} 将替换草稿中的 {{sections}}，其他区块保留。', { name: importPreview.name, sections: importPreview.sections.join('、') })}</p>
              <div className="src-side-by-side">
                <div>
                  <h4>{translate('当前草稿')}</h4>
                  <pre className="src-code src-yaml">{working.yaml}</pre>
                </div>
                <div>
                  <h4>{translate('导入后')}</h4>
                  <pre className="src-code src-yaml">{importPreview.document.yaml}</pre>
                </div>
              </div>
              <div className="src-dialog-actions">
                <button type="button" className="nb-button" onClick={() => setImportPreview(null)}>
                  {translate('取消')}
                </button>
                <button
                  type="button"
                  className="nb-button primary"
                  onClick={() => {
                    setWorking({ ...importPreview.document });
                    setImportPreview(null);
                  }}
                >
                  {translate('采用导入内容')}
                </button>
              </div>
            </div>
          )}

          {preview && <DNSPreviewView preview={preview} onNetwork={() => navigate('network', 'control')} onClose={() => setPreview(null)} />}

          <details className="src-help">
            <summary>{translate('导入格式与覆盖规则')}</summary>
            <ul>
              <li>{translate('自定义条目会覆盖订阅和全局附加配置中的同名条目；删除条目后恢复继承的值。')}</li>
              <li>{translate('DHCP 主机名保留给租约解析，不能在这里覆盖。')}</li>
              <li>{translate('保存只更新草稿；停止再启动网关或重新应用来源后才会生效，关闭开关同样需要应用。')}</li>
            </ul>
          </details>

          {showApplyBox && (
            <div className="src-apply-box">
              <h3>{translate('应用到网关')}</h3>
              {dirty && <p className="nb-error-text">{translate('请先保存自定义 DNS 草稿，再应用配置。')}</p>}
              {record && !record.desired && <p>{translate('自定义 DNS 有待应用的修改；关闭开关也需要应用。')}</p>}
              {offersApply ? (
                <button type="button" className="nb-button primary" disabled={locked || applyImpossible || dirty} onClick={onApply}>
                  {translate(running ? '校验并应用自定义 DNS' : '校验并保存到下次启动')}
                </button>
              ) : (
                record &&
                (!record.desired || (record.document.enabled && !record.applied)) && (
                  <>
                    <p className="nb-muted">
                      {translate(running ? '在网络设置中停止并重新启动网关后，自定义 DNS 才会生效。' : '下次启动网关时会组合已保存的自定义 DNS 与全局附加配置。')}
                    </p>
                    <button type="button" className="nb-button" onClick={() => navigate('network', 'control')}>
                      {translate(running ? '前往网络设置应用' : '前往网络设置启动')}
                    </button>
                  </>
                )
              )}
            </div>
          )}
        </>
      )}
    </details>
  );
}

function ChangeTable({ title, changes }: { title: string; changes: Change[] }) {
  if (changes.length === 0) return null;
  return (
    <>
      <h4>{title}</h4>
      <table className="src-table">
        <thead>
          <tr>
            <th>{translate('字段')}</th>
            <th>{translate('修改前')}</th>
            <th>{translate('修改后')}</th>
          </tr>
        </thead>
        <tbody>
          {changes.map((c, i) => (
            <tr key={`${c.field}-${i}`}>
              <td>
                <code>{c.field}</code>
              </td>
              <td>{c.before || '—'}</td>
              <td>{c.after || '—'}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

function DNSPreviewView({ preview, onNetwork, onClose }: { preview: DNSPreview; onNetwork: () => void; onClose: () => void }) {
  const blockers = preview.blockers ?? [];
  const warnings = preview.warnings ?? [];
  const ready = (ok: boolean | undefined) => translate(ok ? '配置前提满足' : '配置前提未满足');
  return (
    <section className="src-dns-preview" aria-label={translate('最终 DNS 预览')}>
      <header>
        <h3>{translate('最终 DNS 预览')}</h3>
        <button type="button" className="icon-button" aria-label={translate('关闭')} onClick={onClose}>
          ×
        </button>
      </header>
      <p className="src-chips">
        <span className={`src-chip ${preview.mac_ready ? 'ok' : 'bad'}`}>Mac TUN · {ready(preview.mac_ready)}</span>
        <span className={`src-chip ${preview.downstream_ready ? 'ok' : 'bad'}`}>
          {translate('下游 DNS')} · {ready(preview.downstream_ready)}
        </span>
        {(!preview.mac_ready || !preview.downstream_ready) && (
          <button type="button" className="nb-button small" onClick={onNetwork}>
            {translate('前往网络设置检查')}
          </button>
        )}
      </p>
      {blockers.length === 0 ? (
        <p className="src-ok">{translate('配置检查通过；应用时仍需通过引擎校验。')}</p>
      ) : (
        <ul className="nb-error-text">
          {blockers.map((b, i) => (
            <li key={i}>{b}</li>
          ))}
        </ul>
      )}
      {warnings.length > 0 && (
        <ul className="src-warnings">
          {warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      )}
      <ChangeTable title={translate('自定义内容变化')} changes={preview.changes ?? []} />
      <ChangeTable title={translate('受管设置与系统 DNS 协同')} changes={preview.managed_changes ?? []} />
      <details>
        <summary>{translate('原始快照 YAML')}</summary>
        <pre className="src-code src-yaml">{preview.base_yaml || translate('没有可用的原始快照')}</pre>
      </details>
      <details>
        <summary>{translate('附加配置 YAML')}</summary>
        <pre className="src-code src-yaml">{preview.overlay_yaml}</pre>
      </details>
      <h4>{translate('最终 YAML')}</h4>
      <pre className="src-code src-yaml">{preview.final_yaml}</pre>
      <p className="nb-muted">{translate('hosts 映射先于上游策略匹配。')}</p>
      {(preview.dns_references ?? []).length > 0 && (
        <ul className="src-refs">
          {(preview.dns_references ?? []).map((ref, i) => (
            <li key={i}>
              <code>{ref.field}</code>: {ref.target} → {ref.effective} ({ref.source})
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
