// The policies page: every proxy group of the configuration that runs (or would run), its selected
// exit and the delay of its nodes, through the policy workspace, also before the gateway starts.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type WheelEvent } from 'react';
import { pollWhileActive } from '../activity';
import { translate } from '../i18n';
import { api } from '../release/api';
import type { PageProps } from '../frame/types';
import { ExitSelector, resolveChain } from '../devices/ExitSelector';
import { healthText, healthTone, testAge } from '../devices/health';
import { displayName, switchable } from '../devices/model';
import { useLocalRouting } from '../devices/MacRouting';
import { deviceOfGroup, isDeviceGroup, orderGroups, WorkspaceClient, type WorkspaceGroup, type WorkspaceSnapshot } from './workspace';
import '../devices/devices.css';
import './policies.css';

type Scope = 'global' | 'device' | 'all';

// What survives a page switch.
const remembered = { query: '', scope: 'global' as Scope, active: '' };
const readInterval = 5000;

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function PoliciesPage({ overview, refresh, suggestRefresh }: PageProps) {
  const [snapshot, setSnapshot] = useState<WorkspaceSnapshot | null>(null);
  const [error, setError] = useState('');
  const [testing, setTesting] = useState<ReadonlySet<string>>(new Set());
  const [query, setQuery] = useState(remembered.query);
  const [scope, setScope] = useState<Scope>(remembered.scope);
  const [active, setActive] = useState(remembered.active);
  const [switching, setSwitching] = useState('');
  const [groupErrors, setGroupErrors] = useState<Record<string, string>>({});
  const client = useRef<WorkspaceClient | null>(null);
  const navigator = useRef<HTMLDivElement>(null);
  const pinnedUntil = useRef(0);

  if (!client.current) {
    client.current = new WorkspaceClient((body, stream) => api.policyWorkspace(body, stream), {
      snapshot: (s) => {
        setSnapshot(s);
        if (s) setError('');
      },
      error: setError,
      testing: setTesting,
    });
  }
  const workspace = client.current;
  useEffect(() => () => workspace.dispose(), [workspace]);

  useEffect(() => {
    remembered.query = query;
    remembered.scope = scope;
    remembered.active = active;
  }, [query, scope, active]);

  // Reads when anything the workspace depends on changed, and every few seconds while visible.
  const o = overview as Record<string, unknown> | null;
  const status = (o?.status ?? {}) as Record<string, unknown>;
  const key = JSON.stringify([o?.revision, status.gateway, status.mihomo, o?.desired_digest, o?.applied_digest, o?.desired_profile_digest, o?.applied_profile_digest, o?.policies]);
  useEffect(() => {
    void workspace.read();
  }, [workspace, key]);
  useEffect(() => pollWhileActive(() => {
    if (!workspace.busy) return workspace.read();
    return undefined;
  }, readInterval, false), [workspace]);

  const running = overview?.status?.gateway === 'running';
  const local = useLocalRouting(running);
  const health = snapshot?.health ?? null;
  const groups = useMemo(() => orderGroups(snapshot?.groups ?? []), [snapshot]);
  const shown = (name: string) => displayName(name, health);

  const inScope = groups.filter((g) => scope === 'all' || (scope === 'device') === isDeviceGroup(g.name));
  const q = query.trim().toLowerCase();
  const matches = (name: string) => name.toLowerCase().includes(q) || shown(name).toLowerCase().includes(q);
  const visible = inScope
    .map((g) => ({ group: g, options: !q || matches(g.name) ? g.options : g.options.filter(matches) }))
    .filter((v) => !q || matches(v.group.name) || v.options.length > 0);
  const record = (name: string) => health?.proxies.find((p) => p.name === name);
  const probeableOf = (options: string[]) => options.filter((n) => record(n)?.probeable);
  const viewProbeable = [...new Set(visible.flatMap((v) => probeableOf(v.options)))];
  const viewTesting = viewProbeable.some((n) => testing.has(n));
  const testedCount = visible.flatMap((v) => v.options).filter((n) => {
    const s = record(n)?.status;
    return s && s !== 'untested' && s !== 'not_applicable';
  }).length;
  const reachableCount = visible.flatMap((v) => v.options).filter((n) => record(n)?.status === 'reachable').length;

  const select = async (group: WorkspaceGroup, policy: string) => {
    setSwitching(group.name);
    setGroupErrors((e) => ({ ...e, [group.name]: '' }));
    try {
      const reply = await workspace.select(group.name, policy);
      if (reply.mode === 'running' && policy !== group.selected) {
        const device = deviceOfGroup(group.name);
        if (device) suggestRefresh({ key: `device:${device}`, scope: 'device', deviceID: device, subject: device, selection: policy });
        else suggestRefresh({ key: `policy:${group.name}`, scope: 'policy_group', group: group.name, subject: group.name, selection: policy });
      }
      void refresh();
    } catch (e) {
      setGroupErrors((errors) => ({ ...errors, [group.name]: messageOf(e) }));
    } finally {
      setSwitching('');
    }
  };

  // The highlighted group follows the scroll position unless a navigation click pinned it.
  useEffect(() => {
    const onScroll = () => {
      if (Date.now() < pinnedUntil.current) return;
      const threshold = Math.min(180, Math.max(96, window.innerHeight * 0.2));
      const cards = Array.from(document.querySelectorAll<HTMLElement>('.policy-group[data-group]'));
      if (cards.length === 0) return;
      const atBottom = window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 2;
      let current = cards[0];
      for (const card of cards) if (card.getBoundingClientRect().top <= threshold) current = card;
      if (atBottom) current = cards[cards.length - 1];
      setActive(current.dataset.group ?? '');
    };
    window.addEventListener('scroll', onScroll, { passive: true });
    return () => window.removeEventListener('scroll', onScroll);
  }, []);

  const jump = (name: string) => {
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    pinnedUntil.current = Date.now() + (reduced ? 100 : 1200);
    setActive(name);
    document.querySelector(`.policy-group[data-group="${CSS.escape(name)}"]`)?.scrollIntoView?.({ behavior: reduced ? 'auto' : 'smooth', block: 'start' });
  };
  useEffect(() => {
    const chip = navigator.current?.querySelector<HTMLElement>('[aria-current="true"]');
    chip?.scrollIntoView?.({ inline: 'center', block: 'nearest' });
  }, [active]);
  const scrollNavigator = (direction: 1 | -1) => {
    const nav = navigator.current;
    if (!nav) return;
    nav.scrollBy({ left: direction * Math.max(180, nav.clientWidth * 0.72), behavior: 'smooth' });
  };
  const onNavigatorWheel = (event: WheelEvent<HTMLDivElement>) => {
    if (Math.abs(event.deltaY) > Math.abs(event.deltaX)) navigator.current?.scrollBy({ left: event.deltaY });
  };
  const onNavigatorKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const names = visible.map((v) => v.group.name);
    const index = names.indexOf(active);
    const to = event.key === 'ArrowRight' ? Math.min(index + 1, names.length - 1)
      : event.key === 'ArrowLeft' ? Math.max(index - 1, 0)
        : event.key === 'Home' ? 0 : event.key === 'End' ? names.length - 1 : -1;
    if (to < 0 || names.length === 0) return;
    event.preventDefault();
    jump(names[to]);
  };

  const macGroup = local.routing?.global_group;

  return (
    <section className="policies-page" aria-labelledby="page-title">
      <header className="page-head">
        <h1 id="page-title">{translate('策略与节点健康')}</h1>
        <div className="save-bar">
          {snapshot && <span className="chip">{snapshot.mode === 'running' ? translate('运行中配置') : translate('待启动配置')}</span>}
          <button type="button" className="nb-button primary" disabled={viewProbeable.length === 0 || viewTesting} onClick={() => void workspace.test(viewProbeable)}>
            {viewTesting ? translate('正在检测 {{count}} 个节点…', { count: viewProbeable.filter((n) => testing.has(n)).length }) : translate('检测当前视图')}
          </button>
        </div>
      </header>

      <section className="card" aria-labelledby="mac-global-title">
        <h2 id="mac-global-title">{translate('本机全局策略组')}</h2>
        {!running ? (
          <p className="nb-muted">{translate('启动网关后可用')}</p>
        ) : macGroup ? (
          <ExitSelector
            title={translate('当前出口')}
            group={macGroup}
            health={health}
            testing={testing}
            onTest={(names) => void workspace.test(names)}
            onSelect={async (policy) => {
              const reply = await api.setLocalRouting(local.routing?.mode ?? 'rule', policy);
              local.setRouting(reply as typeof local.routing);
              if (local.routing?.mode === 'global') suggestRefresh({ key: 'gateway-local', scope: 'gateway_local', subject: translate('本机 Mac'), selection: policy });
            }}
          />
        ) : (
          <p className="nb-muted">
            {local.error ? translate('读取失败：{{error}}', { error: local.error })
              : local.routing ? translate('当前运行的配置没有本机全局策略组。') : translate('正在读取…')}
          </p>
        )}
      </section>

      {error && (
        <div className="banner error" role="alert">
          <p>{translate('策略配置暂不可用：{{error}}', { error })}</p>
          <button type="button" className="nb-button" onClick={() => void workspace.read()}>{translate('重试')}</button>
        </div>
      )}
      {!snapshot && !error && <p className="nb-muted">{translate('正在准备策略配置…')}</p>}

      {snapshot && (
        <>
          <div className="policy-counts">
            <span>{translate('策略组 {{count}}', { count: visible.length })}</span>
            <span>{translate('已检测 {{count}}', { count: testedCount })}</span>
            <span>{translate('可达 {{count}}', { count: reachableCount })}</span>
            <span className="legend">
              <span className="health tone-excellent">{translate('快速')}</span>
              <span className="health tone-good">{translate('可用')}</span>
              <span className="health tone-slow">{translate('较慢')}</span>
              <span className="health tone-unreachable">{translate('不可达')}</span>
            </span>
          </div>
          <div className="policy-controls">
            <input className="nb-input" type="search" value={query} placeholder={translate('搜索策略组或节点')} aria-label={translate('搜索策略组或节点')} onChange={(e) => setQuery(e.target.value)} />
            <div className="segmented" role="radiogroup" aria-label={translate('范围')}>
              {(['global', 'device', 'all'] as const).map((s) => (
                <button key={s} type="button" role="radio" aria-checked={scope === s} className={`nb-button${scope === s ? ' primary' : ''}`} onClick={() => setScope(s)}>
                  {translate(s === 'global' ? '全局策略' : s === 'device' ? '设备策略' : '全部')}
                </button>
              ))}
            </div>
            <div className="group-nav">
              <button type="button" className="nb-button" aria-label={translate('向左滚动')} onClick={() => scrollNavigator(-1)}>‹</button>
              <div className="group-nav-list" ref={navigator} tabIndex={0} role="toolbar" aria-label={translate('策略组导航')} onWheel={onNavigatorWheel} onKeyDown={onNavigatorKey}>
                {visible.map((v) => (
                  <button key={v.group.name} type="button" tabIndex={-1} className={`chip${active === v.group.name ? ' active' : ''}`} aria-current={active === v.group.name ? 'true' : undefined} onClick={() => jump(v.group.name)}>
                    {v.group.name}
                  </button>
                ))}
              </div>
              <button type="button" className="nb-button" aria-label={translate('向右滚动')} onClick={() => scrollNavigator(1)}>›</button>
            </div>
          </div>

          {visible.length === 0 && (
            <p className="nb-muted">{groups.length === 0 ? translate('当前配置没有策略组。请先导入代理配置，或在全局覆写中添加策略组。') : translate('当前筛选没有匹配的策略组或节点')}</p>
          )}

          {visible.map(({ group, options }) => {
            const probeable = probeableOf(group.options);
            const reachable = probeable.filter((n) => record(n)?.status === 'reachable').length;
            const canSwitch = switchable(group.type);
            return (
              <section key={group.name} className="card policy-group" data-group={group.name} aria-label={group.name}>
                <header className="section-head">
                  <div>
                    <small className="nb-muted">{group.type}{isDeviceGroup(group.name) ? ` · ${translate('设备策略')}` : ''}</small>
                    <h2>{shown(group.name)}</h2>
                    <p className="nb-muted">
                      {translate('当前出口')}: {group.selected ? shown(group.selected) : translate('未选择')}
                      {!canSwitch && translate(' · 自动策略组')}
                    </p>
                  </div>
                  <span className="nb-muted">{reachable} / {probeable.length} {translate('可达')}</span>
                  <button type="button" className="nb-button" disabled={probeable.length === 0 || probeable.some((n) => testing.has(n))} onClick={() => void workspace.test(probeable)}>
                    {translate('检测本组')}
                  </button>
                </header>
                <ul className="exit-list">
                  {options.map((option) => {
                    const h = record(option);
                    const isTesting = testing.has(option);
                    const chain = resolveChain(groups, option);
                    return (
                      <li key={option}>
                        <button
                          type="button"
                          className={`exit-option${option === group.selected ? ' selected' : ''}`}
                          aria-pressed={option === group.selected}
                          disabled={!canSwitch || switching === group.name}
                          onClick={() => option !== group.selected && void select(group, option)}
                        >
                          <span className="exit-name">{shown(option)}</span>
                          <small className="nb-muted">{chain.length > 1 ? chain.slice(1).map(shown).join(' → ') : testAge(h?.tested_at)}</small>
                          {h?.type && <span className="chip">{h.type}</span>}
                          {h?.udp && <span className="chip">UDP</span>}
                          <span className={`health tone-${healthTone(h, isTesting)}`}>{healthText(h, isTesting)}</span>
                        </button>
                      </li>
                    );
                  })}
                </ul>
                {switching === group.name && <p className="nb-muted">{translate('切换中…')}</p>}
                {groupErrors[group.name] && <p className="nb-error-text" role="alert">{groupErrors[group.name]}</p>}
              </section>
            );
          })}
          <p className="nb-muted footnote">{translate('延迟由 Mac 上的 Mihomo 到测试地址测得，不代表设备端到端的延迟。')}</p>
        </>
      )}
    </section>
  );
}
