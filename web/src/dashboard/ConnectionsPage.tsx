// The connections page: the proxy core's live connections by owner, with filters, pages and an
// inspector. Polls every 2 s while visible; its view state lives in the frame so it survives page
// switches and can be opened pre-filtered by owner.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { isPageActive } from '../activity';
import {
  chainText, connectionAge, connectionTarget, metadataField, ownerKey, ownerName, type Connection, type ConnectionView,
} from '../connections/connections';
import { canonicalMAC, formatBytes, formatRate } from '../connections/status';
import type { PageProps } from '../frame/types';
import { translate } from '../i18n';
import { api } from '../release/api';
import {
  allOwners, emptyText, findOwner, lifecycleKey, ownerIdentity, pageOf, showIdle, withFilter, type ConnectionsReply, type Owner,
} from './connectionsPage';
import './dashboard.css';

const pollDelay = 2000;
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const rate = (value: number | undefined, available: boolean) => (available ? formatRate(value ?? 0) : '—');

interface Props extends PageProps {
  view: ConnectionView;
  setView: (update: (view: ConnectionView) => ConnectionView) => void;
}

function useConnections(lifecycle: string, paused: boolean) {
  const [reply, setReply] = useState<ConnectionsReply | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    setReply(null);
    setError('');
  }, [lifecycle]);
  useEffect(() => {
    if (paused) return;
    let stopped = false;
    let timer: number | undefined;
    let controller: AbortController | null = null;
    let reading = false;
    const read = async () => {
      timer = undefined;
      if (stopped || reading || !isPageActive()) return;
      reading = true;
      controller = new AbortController();
      try {
        const next = (await api.connections(controller.signal)) as ConnectionsReply;
        if (stopped) return;
        setReply(next);
        setError('');
      } catch (e) {
        if (stopped) return;
        setError(messageOf(e));
      }
      reading = false;
      if (!stopped) timer = window.setTimeout(read, pollDelay);
    };
    // A read skipped while the page was hidden leaves no timer behind; becoming visible reads at once.
    const onVisible = () => {
      if (isPageActive() && timer === undefined) void read();
    };
    void read();
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('nimbrel:refresh', onVisible);
    return () => {
      stopped = true;
      window.clearTimeout(timer);
      controller?.abort();
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('nimbrel:refresh', onVisible);
    };
  }, [lifecycle, paused]);
  return { reply, error };
}

function Inspector({ connection, owner, state, live, sampledAt, onClose }: {
  connection: Connection; owner: Owner | undefined; state: string; live: boolean; sampledAt: string | undefined; onClose: () => void;
}) {
  const box = useRef<HTMLElement>(null);
  const [offset, setOffset] = useState<{ x: number; y: number } | null>(null);
  useEffect(() => {
    box.current?.focus();
  }, [connection.id]);
  useEffect(() => {
    const reset = () => setOffset(null);
    window.addEventListener('resize', reset);
    return () => window.removeEventListener('resize', reset);
  }, []);
  const drag = (event: ReactPointerEvent<HTMLElement>) => {
    if (window.innerWidth < 900 || !box.current || (event.target as HTMLElement).closest('button')) return;
    const rect = box.current.getBoundingClientRect();
    const dx = event.clientX - rect.left;
    const dy = event.clientY - rect.top;
    const move = (e: PointerEvent) => {
      const x = Math.min(Math.max(8, e.clientX - dx), window.innerWidth - rect.width - 8);
      const y = Math.min(Math.max(8, e.clientY - dy), window.innerHeight - rect.height - 8);
      setOffset({ x, y });
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const m = (key: string) => metadataField(connection, key) || '—';
  const inbound = [metadataField(connection, 'type'), metadataField(connection, 'inboundName'), metadataField(connection, 'inboundUser')].filter(Boolean).join(' · ') || '—';
  const isMac = owner?.identity_source === 'gateway_local' || connection.owner_key === 'gateway-local';
  const record = connection as Connection & { upload?: number; download?: number; rule_payload?: string };
  const rows: Array<[string, string]> = [
    [translate('归属'), owner ? ownerName(owner) : translate('无法归属')],
    [translate('身份'), owner ? ownerIdentity(owner) : '—'],
    [translate('源地址'), `${m('sourceIP')}:${m('sourcePort')}`],
    [translate('目标地址'), `${m('destinationIP')}:${m('destinationPort')}`],
    [translate('域名'), m('host')],
    [translate('嗅探域名'), m('sniffHost')],
    [translate('入站'), inbound],
    [translate('出口链'), chainText(connection)],
    [translate('规则'), [connection.rule, record.rule_payload ?? connection.rulePayload].filter(Boolean).join(' · ') || '—'],
    [translate('开始时间'), connection.start ? new Date(connection.start).toLocaleString() : '—'],
    [translate('持续时间'), connectionAge(connection, sampledAt ? Date.parse(sampledAt) : Date.now())],
    [translate('会话流量'), `↑ ${formatBytes(record.upload ?? 0)} · ↓ ${formatBytes(record.download ?? 0)}`],
  ];
  if (live) rows.push([translate('实时速率'), `↑ ${formatRate(connection.upload_rate ?? 0)} · ↓ ${formatRate(connection.download_rate ?? 0)}`]);
  if (isMac) rows.push([translate('进程'), m('process')], [translate('进程路径'), m('processPath')]);
  rows.push([translate('连接 ID'), connection.id]);
  return (
    <aside
      ref={box}
      className="dash-card inspector"
      role="dialog"
      aria-modal="false"
      aria-labelledby="inspector-title"
      tabIndex={-1}
      style={offset ? { left: offset.x, top: offset.y, right: 'auto' } : undefined}
      onKeyDown={(event) => {
        if (event.key !== 'Escape' || event.defaultPrevented || event.nativeEvent.isComposing) return;
        event.preventDefault();
        onClose();
      }}
    >
      <header onPointerDown={drag}>
        <h2 id="inspector-title">{translate('连接详情')}</h2>
        <span className="pill">{state}</span>
        <button type="button" className="icon-button" aria-label={translate('关闭')} onClick={onClose}>×</button>
      </header>
      <dl className="kv">
        {rows.map(([k, v]) => (
          <div key={k} style={{ display: 'contents' }}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      {sampledAt && <p className="nb-muted note">{translate('采样时间 {{time}}', { time: new Date(sampledAt).toLocaleTimeString() })}</p>}
    </aside>
  );
}

export function ConnectionsPage({ overview, navigate, view, setView }: Props) {
  const lifecycle = lifecycleKey(overview);
  const [paused, setPaused] = useState(false);
  const { reply, error } = useConnections(lifecycle, paused);
  const [kept, setKept] = useState<Connection | null>(null);
  const lastLifecycle = useRef(lifecycle);
  useEffect(() => {
    if (lastLifecycle.current === lifecycle) return;
    lastLifecycle.current = lifecycle;
    setPaused(false);
    setKept(null);
    setView((v) => ({ ...v, selected: null }));
  }, [lifecycle, setView]);

  // The owner filter is part of the address, so a reload or a shared link opens the same view.
  useEffect(() => {
    const path = `/connections?owner=${encodeURIComponent(view.owner)}`;
    if (window.location.pathname === '/connections' && `${window.location.pathname}${window.location.search}` !== path) {
      window.history.replaceState(null, '', path);
    }
  }, [view.owner]);

  const current = view.selected ? reply?.connections?.find((c) => c.id === view.selected) : undefined;
  useEffect(() => {
    if (current) setKept(current);
  }, [current]);

  const returnFocus = useRef<string | null>(null);
  const closeInspector = useCallback(() => {
    const id = returnFocus.current;
    setView((v) => ({ ...v, selected: null }));
    setKept(null);
    requestAnimationFrame(() => {
      const row = id ? document.querySelector<HTMLButtonElement>(`[data-connection-id="${CSS.escape(id)}"]`) : null;
      (row ?? document.getElementById('connection-search'))?.focus();
    });
  }, [setView]);

  if (showIdle(overview)) {
    const devices = reply?.devices ?? [];
    return (
      <section className="connections-page" aria-labelledby="page-title">
        <header className="page-head">
          <div>
            <h1 id="page-title">{translate('连接')}</h1>
          </div>
        </header>
        <div className="dash-card">
          <h2>{translate('尚未启动网络模式')}</h2>
          <p className="nb-muted">{translate('启动后，这里会显示本机与接入设备的实时连接。')}</p>
          <button type="button" className="nb-button primary" onClick={() => navigate('network')}>{translate('前往网络设置')}</button>
          {error && <p className="form-error" role="alert">{translate('读取连接失败：{{error}}', { error })}</p>}
          {reply?.inventory_error && <p className="note warning">{reply.inventory_error}</p>}
          {devices.length > 0 && (
            <ul className="owner-list" aria-label={translate('已知设备')}>
              {devices.map((d) => (
                <li key={ownerKey(d)}>
                  <span>{ownerName(d)} · {d.ip || '—'} · <small>{ownerIdentity(d)}</small></span>
                </li>
              ))}
            </ul>
          )}
        </div>
      </section>
    );
  }

  const owners = allOwners(reply);
  const selectedOwner = findOwner(reply, view.owner);
  const available = Boolean(reply) && !reply?.connection_error;
  const page = pageOf(reply, view);
  const names = new Map(owners.map((o) => [ownerKey(o), ownerName(o)]));
  const totals = reply?.gateway_totals;
  const heading = view.owner === 'all' ? translate('全部连接') : selectedOwner ? ownerName(selectedOwner) : translate('该设备当前不在清单中');
  const headCounts = view.owner === 'all' ? totals : selectedOwner;
  const setFilter = (change: Partial<ConnectionView>) => setView((v) => withFilter(v, change));
  const inspected = current ?? (view.selected && kept?.id === view.selected ? kept : undefined);
  const inspectorState = !available ? translate('更新暂不可用') : paused ? translate('画面已暂停') : current ? translate('当前活跃') : translate('已离开当前快照');

  const ownerButton = (owner: Owner | 'all') => {
    const key = owner === 'all' ? 'all' : ownerKey(owner);
    const pressed = owner === 'all' ? view.owner === 'all' : selectedOwner !== undefined && ownerKey(selectedOwner) === key;
    const name = owner === 'all' ? translate('全部连接') : ownerName(owner);
    const count = owner === 'all' ? totals?.active_connections ?? 0 : owner.active_connections ?? 0;
    const upstream = owner !== 'all' && owner.gateway_target === 'upstream_router';
    return (
      <li key={key}>
        <button type="button" aria-pressed={pressed} onClick={() => setFilter({ owner: key, selected: null })}>
          <strong>{name}</strong>
          {owner !== 'all' && <small>{[owner.ip, ownerIdentity(owner)].filter(Boolean).join(' · ')}</small>}
          <small>
            {count} · ↓ {upstream ? '—' : rate(owner === 'all' ? totals?.download_rate : owner.download_rate, available)}
          </small>
        </button>
      </li>
    );
  };

  return (
    <section className="connections-page" aria-labelledby="page-title">
      <header className="page-head">
        <div>
          <h1 id="page-title">{translate('连接')}</h1>
          <p className="nb-muted">
            {paused ? translate('画面已暂停') : translate('每 2 秒更新')}
            {reply?.sampled_at && ` · ${translate('采样时间 {{time}}', { time: new Date(reply.sampled_at).toLocaleTimeString() })}`}
          </p>
        </div>
        <button type="button" className="nb-button" disabled={!reply} onClick={() => setPaused((p) => !p)}>
          {paused ? translate('恢复实时更新') : translate('暂停画面更新')}
        </button>
      </header>
      {error && (
        <div className="banner error" role="alert">
          <p>{reply ? translate('更新失败，当前显示的是上次采样：{{error}}', { error }) : translate('读取连接失败：{{error}}', { error })}</p>
        </div>
      )}
      {reply?.connection_error && <div className="banner warning" role="note"><p>{reply.connection_error}</p></div>}
      {reply?.inventory_error && <div className="banner warning" role="note"><p>{reply.inventory_error}</p></div>}
      <div className="conn-layout">
        <nav className="dash-card" aria-label={translate('连接归属')}>
          <ul className="owner-list">
            {ownerButton('all')}
            {reply?.gateway_local && ownerButton(reply.gateway_local)}
            <li><h3>{translate('下游设备 {{count}} 台', { count: reply?.devices?.length ?? 0 })}</h3></li>
            {(reply?.devices ?? []).map((d) => ownerButton(d))}
            {reply?.unclassified && (
              <>
                <li><h3>{translate('其他来源')}</h3></li>
                {ownerButton(reply.unclassified)}
              </>
            )}
          </ul>
        </nav>
        <div className="dash-card">
          <h2>{heading}</h2>
          <p className="nb-muted">
            {translate('{{count}} 个活跃连接 · ↑ {{upload}} · ↓ {{download}}', {
              count: headCounts?.active_connections ?? (available ? 0 : '—'),
              upload: rate(headCounts?.upload_rate, available),
              download: rate(headCounts?.download_rate, available),
            })}
          </p>
          {selectedOwner?.mac && <p className="nb-muted note">{[canonicalMAC(selectedOwner.mac), ...(selectedOwner.addresses ?? [])].join(' · ')}</p>}
          {selectedOwner?.gateway_target === 'upstream_router' && <p className="note warning">{translate('该设备的 IPv4 直接经主路由出站，这里不统计其 IPv4 连接。')}</p>}
          <div className="conn-filters">
            <input
              id="connection-search"
              type="search"
              aria-label={translate('搜索')}
              placeholder={translate('搜索域名、IP、设备、进程或出口')}
              value={view.search}
              onChange={(e) => setFilter({ search: e.target.value })}
            />
            <select aria-label={translate('协议')} value={view.protocol} onChange={(e) => setFilter({ protocol: e.target.value })}>
              <option value="all">{translate('全部协议')}</option>
              <option value="tcp">TCP</option>
              <option value="udp">UDP</option>
            </select>
            <select aria-label={translate('地址族')} value={view.family} onChange={(e) => setFilter({ family: e.target.value })}>
              <option value="all">{translate('全部地址族')}</option>
              <option value="ipv4">IPv4</option>
              <option value="ipv6">IPv6</option>
            </select>
            <select aria-label={translate('出口类型')} value={view.route} onChange={(e) => setFilter({ route: e.target.value })}>
              <option value="all">{translate('全部出口')}</option>
              <option value="direct">{translate('直连')}</option>
              <option value="proxy">{translate('代理')}</option>
              <option value="reject">{translate('拒绝')}</option>
              <option value="unknown">{translate('未知')}</option>
            </select>
            <select aria-label={translate('排序')} value={view.sort} onChange={(e) => setFilter({ sort: e.target.value as ConnectionView['sort'] })}>
              <option value="newest">{translate('最新')}</option>
              <option value="download">{translate('下载速率')}</option>
              <option value="upload">{translate('上传速率')}</option>
            </select>
          </div>
          {page.rows.length === 0 ? (
            <p className="nb-muted">{emptyText(reply, view)}</p>
          ) : (
            <div className="table-scroll">
              <table className="conn-table stacked">
                <thead>
                  <tr>
                    <th scope="col">{translate('目标')}</th>
                    <th scope="col">{translate('协议')}</th>
                    <th scope="col">{translate('出口链')}</th>
                    <th scope="col">{translate('规则')}</th>
                    <th scope="col">{translate('速率')}</th>
                    <th scope="col">{translate('持续时间')}</th>
                  </tr>
                </thead>
                <tbody>
                  {page.rows.map((c) => {
                    const record = c as Connection & { rule_payload?: string };
                    const upstream = owners.find((o) => ownerKey(o) === c.owner_key)?.gateway_target === 'upstream_router';
                    return (
                      <tr key={c.id}>
                        <td data-label={translate('目标')}>
                          <button
                            type="button"
                            className="link-button"
                            data-connection-id={c.id}
                            onClick={() => {
                              returnFocus.current = c.id;
                              setView((v) => ({ ...v, selected: c.id }));
                            }}
                          >
                            {connectionTarget(c)}
                          </button>
                          <small className="nb-muted">{(names.get(c.owner_key ?? '') ?? translate('无法归属'))} · {metadataField(c, 'sourceIP') || '—'}</small>
                        </td>
                        <td data-label={translate('协议')}>{metadataField(c, 'network').toUpperCase() || '—'}<small className="nb-muted">{c.source_family ?? ''}</small></td>
                        <td data-label={translate('出口链')}>{chainText(c)}</td>
                        <td data-label={translate('规则')}>{c.rule || '—'}<small className="nb-muted">{record.rule_payload ?? c.rulePayload ?? ''}</small></td>
                        <td data-label={translate('速率')}>
                          ↑ {rate(c.upload_rate, available && !upstream)}
                          <small className="nb-muted">↓ {rate(c.download_rate, available && !upstream)}</small>
                        </td>
                        <td data-label={translate('持续时间')}>{connectionAge(c, reply?.sampled_at ? Date.parse(reply.sampled_at) : Date.now())}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
          )}
          <div className="pager">
            <span>{translate('筛选后 {{count}} 个连接 · 第 {{page}} / {{pages}} 页', { count: page.total, page: page.page + 1, pages: page.pages })}</span>
            <button type="button" className="nb-button" disabled={page.page <= 0} onClick={() => setView((v) => ({ ...v, page: page.page - 1 }))}>{translate('上一页')}</button>
            <button type="button" className="nb-button" disabled={page.page >= page.pages - 1} onClick={() => setView((v) => ({ ...v, page: page.page + 1 }))}>{translate('下一页')}</button>
          </div>
        </div>
      </div>
      {inspected && (
        <Inspector
          connection={inspected}
          owner={owners.find((o) => ownerKey(o) === inspected.owner_key)}
          state={inspectorState}
          live={Boolean(current) && available && !paused}
          sampledAt={reply?.sampled_at}
          onClose={closeInspector}
        />
      )}
    </section>
  );
}
