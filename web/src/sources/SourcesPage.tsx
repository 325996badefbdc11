// The sources page: imports profiles as drafts, shows what each one holds and how it changed, and
// applies one of them (composed with the global overlay and the custom DNS draft) to the gateway.
// Only one action runs at a time, so a second click can never race the first on the server.
import { useCallback, useEffect, useRef, useState, type DragEvent, type FormEvent } from 'react';
import { copyText } from '../desktop';
import { translate } from '../i18n';
import { api } from '../release/api';
import { accessMode } from '../select/lan';
import { TailscaleCard } from '../tailscale/TailscaleCard';
import type { PageProps } from '../frame/types';
import { CustomDNSEditor } from './CustomDNSEditor';
import { Dialog } from './Dialog';
import {
  applyBlocked,
  applyDialogTitle,
  applyLabel,
  currentSource,
  deleteBlocked,
  diffText,
  dnsPending,
  historyText,
  isYAMLFileName,
  pageOffersDNSApply,
  refreshable,
  sameDocument,
  sourcePill,
  type CustomDNSRecord,
  type OverlayRecord,
  type PageState,
  type Source,
  type SourceList,
} from './model';
import { OverlayEditor } from './OverlayEditor';
import './sources.css';

type BusyKind = 'import-url' | 'import-file' | 'refresh' | 'apply' | 'copy-path' | 'reveal' | 'export' | 'delete';
interface Busy {
  kind: BusyKind;
  id?: string;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function SourcesPage({ overview, refresh, notify, navigate, setCustomDNSDirty }: PageProps) {
  const [list, setList] = useState<SourceList | null>(null);
  const [overlay, setOverlay] = useState<OverlayRecord | null>(null);
  const [customDNS, setCustomDNS] = useState<CustomDNSRecord | null>(null);
  const [customDNSError, setCustomDNSError] = useState('');
  const [listError, setListError] = useState('');
  const [dnsDirty, setDnsDirty] = useState(false);
  const [busy, setBusy] = useState<Busy | null>(null);
  const [confirmApply, setConfirmApply] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<{ source: Source; error: string } | null>(null);
  const [importName, setImportName] = useState('');
  const [importURL, setImportURL] = useState('');
  const [dragDepth, setDragDepth] = useState(0);
  const fileInput = useRef<HTMLInputElement>(null);
  const reads = useRef(0);

  const running = overview?.status?.gateway === 'running';
  const lanMode = accessMode().mode === 'lan';
  const sources = list?.sources ?? [];

  const load = useCallback(async () => {
    const read = ++reads.current;
    const [sourcesReply, overlayReply, dnsReply] = await Promise.allSettled([api.sources(), api.profileOverlay(), api.customDNS()]);
    if (read !== reads.current) return;
    if (dnsReply.status === 'fulfilled') {
      setCustomDNS(dnsReply.value as unknown as CustomDNSRecord);
      setCustomDNSError('');
    } else {
      setCustomDNSError(messageOf(dnsReply.reason));
    }
    if (overlayReply.status === 'fulfilled') {
      const next = overlayReply.value as unknown as OverlayRecord;
      // An unchanged record keeps its identity, so the overlay editor keeps the user's edits.
      setOverlay((previous) => (previous && sameDocument(previous, next) ? previous : next));
    }
    if (sourcesReply.status === 'fulfilled') setList(sourcesReply.value as SourceList);
    const failed = sourcesReply.status === 'rejected' ? sourcesReply.reason : overlayReply.status === 'rejected' ? overlayReply.reason : null;
    setListError(failed ? messageOf(failed) : '');
  }, []);

  const gatewayState = overview?.status?.gateway;
  const overviewRevision = overview?.revision;
  useEffect(() => {
    void load();
  }, [load, gatewayState, overviewRevision]);

  const markDNSDirty = useCallback(
    (dirty: boolean) => {
      setDnsDirty(dirty);
      setCustomDNSDirty(dirty);
    },
    [setCustomDNSDirty],
  );
  useEffect(() => () => setCustomDNSDirty(false), [setCustomDNSDirty]);

  const state: PageState = {
    running,
    busy: busy !== null,
    revision: list?.revision ?? '',
    overlay,
    customDNS,
    customDNSError,
    customDNSDirty: dnsDirty,
  };

  const run = async (next: Busy, action: () => Promise<void>) => {
    if (busy) return;
    setBusy(next);
    try {
      await action();
    } finally {
      setBusy(null);
    }
  };

  // An import keeps a draft that fails its structure check: it is stored, but it cannot be applied,
  // so the notice must not read as a pass.
  const announceImport = (reply: unknown, name: string) => {
    const source = (reply ?? {}) as { valid?: boolean; validation?: string };
    if (source.valid === false) {
      notify('error', translate('结构校验失败'), translate('{{name}} 已导入为草稿，但未通过结构校验，不能应用：{{reason}}', {
        name,
        reason: source.validation || translate('来源无法作为 mihomo 配置读取。'),
      }));
      return;
    }
    notify('success', translate('草稿已导入'), translate('{{name}} 已导入为草稿并完成结构校验。', { name }));
  };

  const importFromURL = (event: FormEvent) => {
    event.preventDefault();
    const url = importURL.trim();
    if (!url) return;
    void run({ kind: 'import-url' }, async () => {
      try {
        announceImport(await api.importURL(importName.trim(), url), importName.trim() || translate('HTTPS 来源'));
        setImportURL('');
        setImportName('');
      } catch (error) {
        notify('error', translate('操作未完成'), messageOf(error));
      }
      await load();
    });
  };

  const importFile = (file: File) => {
    if (!isYAMLFileName(file.name)) {
      notify('error', translate('导入未完成'), translate('只能导入 .yaml 或 .yml 文件。'));
      return;
    }
    void run({ kind: 'import-file' }, async () => {
      try {
        announceImport(await api.importFile(file), file.name);
      } catch (error) {
        notify('error', translate('操作未完成'), messageOf(error));
      }
      await load();
    });
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragDepth(0);
    if (busy) return;
    const files = event.dataTransfer?.files;
    if (!files || files.length !== 1) {
      notify('error', translate('导入未完成'), translate('一次只能拖入一个 YAML 文件。'));
      return;
    }
    importFile(files[0]);
  };

  const refreshOne = (source: Source) =>
    run({ kind: 'refresh', id: source.id }, async () => {
      try {
        await api.refreshSource(source.id);
        notify('success', translate('草稿已刷新'), translate('{{name}} 已刷新；新内容已保存为草稿。', { name: source.name }));
      } catch (error) {
        notify('error', translate('操作未完成'), messageOf(error));
      }
      await load();
    });

  const snapshotAction = (source: Source, kind: 'copy-path' | 'reveal' | 'export') =>
    run({ kind, id: source.id }, async () => {
      try {
        if (kind === 'copy-path') {
          const location = (await api.sourceSnapshotLocation(source.id)) as { path?: string };
          await copyText(String(location.path ?? ''));
          notify('success', translate('操作已确认'), translate('快照路径已复制。'));
        } else if (kind === 'reveal') {
          await api.revealSourceSnapshot(source.id);
          notify('success', translate('操作已确认'), translate('已在 Finder 中显示快照。'));
        } else {
          const copy = (await api.exportSourceSnapshot(source.id)) as { display_path?: string };
          notify('success', translate('操作已确认'), translate('已导出可编辑副本：{{path}}', { path: String(copy.display_path ?? '') }));
        }
      } catch (error) {
        notify('error', translate('操作未完成'), messageOf(error));
      }
    });

  const applySource = sources.find((s) => s.id === confirmApply) ?? null;
  const dnsApplyBlocked = dnsDirty || Boolean(customDNSError);
  const confirmApplyNow = () => {
    if (!applySource) return;
    const revision = list?.revision ?? '';
    void run({ kind: 'apply', id: applySource.id }, async () => {
      try {
        const reply = (await api.applySource(applySource.id, revision)) as { applied?: boolean };
        if (reply?.applied) notify('success', translate('应用并重载网关成功'), translate('订阅已应用，网关已使用新的运行配置。'));
        else notify('success', translate('已设为下次启动版本'), translate('订阅已保存，将在下次启动网关时应用。'));
        setConfirmApply(null);
        await Promise.all([load(), refresh()]);
      } catch (error) {
        notify('error', translate(running ? '应用并重载网关失败' : '配置应用失败'), messageOf(error));
      }
    });
  };

  const confirmDeleteNow = () => {
    if (!confirmDelete) return;
    const { source } = confirmDelete;
    void run({ kind: 'delete', id: source.id }, async () => {
      try {
        await api.deleteSource(source.id, list?.revision ?? '');
        setList((l) => (l ? { ...l, sources: (l.sources ?? []).filter((s) => s.id !== source.id) } : l));
        setConfirmDelete(null);
        notify('success', translate('来源已删除'), translate('已删除来源“{{name}}”及其历史快照。', { name: source.name }));
        await load();
      } catch (error) {
        setConfirmDelete({ source, error: messageOf(error) });
      }
    });
  };

  const current = currentSource(sources);
  const openDNSApply = () => {
    if (current) setConfirmApply(current.id);
  };
  const currentApplyBlocked = current ? applyBlocked(current, state) !== null : true;

  return (
    <section className="sources-page" aria-labelledby="page-title">
      <h1 id="page-title">
        <span aria-hidden="true">◎</span> {translate('代理与规则源')}
      </h1>
      <p className="nb-muted src-lead">{translate('导入订阅或本地 YAML 作为草稿，确认无误后再应用到网关。')}</p>

      {listError && (
        <div className="banner error" role="alert">
          <p>
            <strong>{translate('来源列表未能更新')}</strong> {listError}
          </p>
          <button type="button" className="nb-button" onClick={() => void load()}>
            {translate('重试')}
          </button>
        </div>
      )}

      <TailscaleCard gatewayRunning={running} notify={notify} refreshOverview={refresh} />

      <section className="src-panel" aria-labelledby="src-import-title">
        <h2 id="src-import-title">{translate('添加配置来源')}</h2>
        <div className="src-import">
          <form className="src-import-url" onSubmit={importFromURL}>
            <h3>{translate('HTTPS 订阅')}</h3>
            <label className="nb-field">
              <span>{translate('来源名称（可选）')}</span>
              <input value={importName} onChange={(e) => setImportName(e.target.value)} disabled={busy !== null} autoComplete="off" />
            </label>
            <label className="nb-field">
              <span>{translate('订阅地址')}</span>
              <input
                value={importURL}
                onChange={(e) => setImportURL(e.target.value)}
                disabled={busy !== null}
                placeholder="https://"
                inputMode="url"
                autoComplete="off"
                spellCheck={false}
              />
            </label>
            <button type="submit" className="nb-button primary" disabled={busy !== null || !importURL.trim()}>
              {busy?.kind === 'import-url' ? translate('正在导入…') : translate('导入为草稿')}
            </button>
          </form>
          <div
            className={`src-drop${dragDepth > 0 ? ' dragging' : ''}`}
            onDragEnter={(e) => {
              e.preventDefault();
              setDragDepth((d) => d + 1);
            }}
            onDragLeave={() => setDragDepth((d) => Math.max(0, d - 1))}
            onDragOver={(e) => e.preventDefault()}
            onDrop={onDrop}
          >
            <h3>{translate('本地 YAML')}</h3>
            <p className="nb-muted">{translate('把一个 .yaml 或 .yml 文件拖到这里，或选择文件。')}</p>
            <input
              ref={fileInput}
              type="file"
              accept=".yaml,.yml,text/yaml"
              hidden
              aria-label={translate('选择 YAML 文件')}
              onChange={(e) => {
                const file = e.target.files?.[0];
                e.target.value = '';
                if (file) importFile(file);
              }}
            />
            <button type="button" className="nb-button" disabled={busy !== null} onClick={() => fileInput.current?.click()}>
              {busy?.kind === 'import-file' ? translate('正在导入…') : translate('选择文件')}
            </button>
          </div>
        </div>
        <p className="nb-muted src-note">{translate('导入只会创建草稿，不会改变正在运行的网关。')}</p>
      </section>

      <section className="src-panel" aria-labelledby="src-list-title">
        <h2 id="src-list-title">{translate('已导入快照')}</h2>
        {list && sources.length === 0 && <p className="nb-muted">{translate('尚未导入任何来源')}</p>}
        <div className="src-cards">
          {sources.map((source) => (
            <SourceCard
              key={source.id}
              source={source}
              state={state}
              busy={busy}
              lanMode={lanMode}
              onRefresh={() => void refreshOne(source)}
              onApply={() => setConfirmApply(source.id)}
              onDelete={() => setConfirmDelete({ source, error: '' })}
              onSnapshot={(kind) => void snapshotAction(source, kind)}
            />
          ))}
        </div>
      </section>

      <OverlayEditor record={overlay} sources={sources} onSaved={(record) => {
        setOverlay(record);
        void load();
      }} notify={notify} navigate={navigate} />

      <CustomDNSEditor
        record={customDNS}
        loadError={customDNSError}
        running={running}
        gateway={overview?.status?.gateway ?? ''}
        busy={busy !== null}
        applying={busy?.kind === 'apply'}
        offersApply={pageOffersDNSApply(sources, state)}
        applyImpossible={currentApplyBlocked && !dnsDirty}
        onRecord={(record) => {
          setCustomDNS(record);
          setCustomDNSError('');
          void load();
        }}
        onDirty={markDNSDirty}
        onApply={openDNSApply}
        notify={notify}
        navigate={navigate}
      />

      {applySource && (
        <Dialog title={translate(applyDialogTitle(state))} onClose={() => setConfirmApply(null)} closable={busy === null}>
          <p className="src-dialog-subject">{applySource.name}</p>
          {(customDNS?.document.enabled || dnsPending(state)) && <p>{translate('本次会组合所选来源、已保存的全局附加配置和自定义 DNS 草稿；校验失败时保留现有配置。')}</p>}
          <p>{translate(applyExplanation(running, Boolean(overlay?.document.enabled)))}</p>
          {running && (
            <ul className="src-dialog-list">
              <li>{translate('当前连接会中断并重新建立。')}</li>
              <li>{translate('验证失败不会停止现有网关。')}</li>
              <li>{translate('重载失败会恢复旧配置，并尽力恢复原网关。')}</li>
            </ul>
          )}
          {dnsDirty && <p className="nb-error-text">{translate('请先保存自定义 DNS 草稿，再应用配置。')}</p>}
          <div className="src-dialog-actions">
            <button type="button" className="nb-button" disabled={busy !== null} onClick={() => setConfirmApply(null)}>
              {translate('取消')}
            </button>
            <button type="button" className="nb-button primary" disabled={busy !== null || dnsApplyBlocked} onClick={confirmApplyNow}>
              {busy?.kind === 'apply' ? translate('正在验证并应用…') : translate(running ? '确认应用并重载' : '确认设为下次启动版本')}
            </button>
          </div>
        </Dialog>
      )}

      {confirmDelete && (
        <Dialog
          title={translate('删除来源“{{name}}”？', { name: confirmDelete.source.name })}
          onClose={() => setConfirmDelete(null)}
          closable={busy === null}
          initialFocus=".src-cancel"
        >
          <p>{translate('将删除此来源的列表记录、全部历史快照及保存的订阅地址。需要时可重新导入。')}</p>
          <p className="nb-muted">{translate('原始 YAML 文件、已导出的副本和全局附加配置会保留，当前网关不会重载。')}</p>
          {confirmDelete.error && (
            <p className="nb-error-text" role="alert">
              {confirmDelete.error}
            </p>
          )}
          <div className="src-dialog-actions">
            <button type="button" className="nb-button src-cancel" disabled={busy !== null} onClick={() => setConfirmDelete(null)}>
              {translate('取消')}
            </button>
            <button type="button" className="nb-button danger" disabled={busy !== null} onClick={confirmDeleteNow}>
              {busy?.kind === 'delete' ? translate('正在删除…') : translate('确认删除来源')}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}

function applyExplanation(running: boolean, overlayEnabled: boolean): string {
  if (running) {
    return overlayEnabled
      ? '将先校验来源与全局附加配置组合后的完整配置，通过后短暂重启 DHCP/DNS、mihomo、PF 与转发；只有重载成功才会标记为运行版本。'
      : '将先校验完整配置，通过后短暂重启 DHCP/DNS、mihomo、PF 与转发；只有重载成功才会标记为运行版本。';
  }
  return overlayEnabled
    ? '来源与全局附加配置的组合结果将保存为下次启动使用的配置，现在不会启动网关。'
    : '结果将保存为下次启动使用的配置，现在不会启动网关。';
}

interface SourceCardProps {
  source: Source;
  state: PageState;
  busy: Busy | null;
  lanMode: boolean;
  onRefresh: () => void;
  onApply: () => void;
  onDelete: () => void;
  onSnapshot: (kind: 'copy-path' | 'reveal' | 'export') => void;
}

function SourceCard({ source, state, busy, lanMode, onRefresh, onApply, onDelete, onSnapshot }: SourceCardProps) {
  const inventory = source.effective_inventory ?? source.inventory ?? {};
  const pill = sourcePill(source, state);
  const applyReason = applyBlocked(source, state);
  const deleteReason = deleteBlocked(source, state);
  const diff = diffText(source);
  const history = historyText(source.versions);
  const mine = (kind: BusyKind) => busy?.kind === kind && busy.id === source.id;
  const tone = pill === '存在冲突' ? 'bad' : pill === '运行版本' ? 'good' : pill === '结构有效' || pill === '新草稿' ? 'plain' : 'pending';
  return (
    <article className="src-card" aria-label={source.name}>
      <header>
        <h3>{source.name}</h3>
        <span className={`src-pill ${tone}`}>{translate(pill)}</span>
      </header>
      <p className="src-origin" title={source.origin}>
        {source.origin}
      </p>
      {source.snapshot_display_path && (
        <div className="src-snapshot">
          <code>{source.snapshot_display_path}</code>
          <small className="nb-muted">{translate('Nimbrel 管理 · 请勿直接编辑')}</small>
          {!lanMode && (
            <div className="src-snapshot-actions">
              <button type="button" className="nb-button small" disabled={busy !== null} onClick={() => onSnapshot('copy-path')}>
                {translate('复制路径')}
              </button>
              <button type="button" className="nb-button small" disabled={busy !== null} onClick={() => onSnapshot('reveal')}>
                {translate('Finder 中显示')}
              </button>
              <button type="button" className="nb-button small" disabled={busy !== null} onClick={() => onSnapshot('export')}>
                {mine('export') ? translate('正在导出…') : translate('导出副本')}
              </button>
            </div>
          )}
        </div>
      )}
      <dl className="src-counts">
        <div>
          <dt>{translate('策略组')}</dt>
          <dd>{inventory.proxy_groups?.length ?? 0}</dd>
        </div>
        <div>
          <dt>{translate('代理集')}</dt>
          <dd>{inventory.proxy_providers?.length ?? 0}</dd>
        </div>
        <div>
          <dt>{translate('规则数')}</dt>
          <dd>{inventory.rule_count ?? 0}</dd>
        </div>
        <div>
          <dt>{translate('版本')}</dt>
          <dd>{(source.versions?.length ?? 0) + 1}</dd>
        </div>
      </dl>
      {diff && (
        <p className="src-diff">
          <strong>{translate('本次变化')}</strong> <code>{diff}</code>
        </p>
      )}
      <ul className="src-checks">
        <li className={source.valid ? 'ok' : 'bad'}>
          {translate(source.valid ? '结构校验通过' : '结构校验失败')}
          <small>{source.validation || translate(source.valid ? '结构有效，应用时会运行引擎校验。' : '来源无法作为 mihomo 配置读取。')}</small>
        </li>
        {/* A file that is no configuration cannot be combined with anything: calling that an
            overlay conflict would send the user to the overlay for a fault of the file itself. */}
        {source.valid && (
          <li className={source.overlay_compatible === false ? 'bad' : 'ok'}>
            {translate(source.overlay_compatible === false ? '附加配置冲突' : '附加配置兼容')}
            <small>{source.overlay_validation || translate(source.overlay_compatible === false ? '与全局附加配置组合失败。' : '可以与全局附加配置组合。')}</small>
          </li>
        )}
      </ul>
      {history && (
        <p className="src-history nb-muted">
          {translate('历史：')}
          {history}
        </p>
      )}
      {deleteReason && <p className="nb-muted src-hint">{translate(deleteReason)}</p>}
      {applyReason && <p className="nb-muted src-hint">{translate(applyReason)}</p>}
      <footer>
        <button type="button" className="nb-button" disabled={deleteReason !== null} onClick={onDelete}>
          {translate('删除来源')}
        </button>
        {refreshable(source) && (
          <button type="button" className="nb-button" disabled={busy !== null} onClick={onRefresh}>
            {mine('refresh') ? translate('正在刷新…') : translate('刷新草稿')}
          </button>
        )}
        <button type="button" className="nb-button primary" disabled={applyReason !== null} onClick={onApply}>
          {translate(applyLabel(source, state))}
        </button>
      </footer>
    </article>
  );
}
