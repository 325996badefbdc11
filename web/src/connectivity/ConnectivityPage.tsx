// The connectivity page: on-demand probes of a catalogue of real services through the applied
// configuration and the Mac's own routing, judged against the chosen routing baseline.
import { useEffect, useMemo, useState } from 'react';
import { translate } from '../i18n';
import { api } from '../release/api';
import { waitForOperation, type Operation } from '../release/operations';
import type { PageProps } from '../frame/types';
import { Dialog } from '../devices/Dialog';
import {
  actualRoute,
  canProbe,
  categories,
  categorySummary,
  expectedRoute,
  headline,
  isReachable,
  medianOf,
  meterBars,
  readBaseline,
  resultValue,
  routeMismatch,
  storeBaseline,
  toneOf,
  type Baseline,
  type ConnectivityResult,
  type ConnectivityTarget,
  type ProbeOverview,
} from './connectivity';
import '../devices/devices.css';
import './connectivity.css';

// The outside page that shows a browser its own public address and route (a setting).
export const ipCheckURL = 'https://ipinfo.io/';

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const hostOf = (url: string) => {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
};

export function ConnectivityPage({ overview, refresh }: PageProps) {
  const [targets, setTargets] = useState<ConnectivityTarget[] | null>(null);
  const [catalogueError, setCatalogueError] = useState('');
  const [results, setResults] = useState<Map<string, ConnectivityResult>>(new Map());
  const [testing, setTesting] = useState<Set<string>>(new Set());
  const [baseline, setBaseline] = useState<Baseline>(readBaseline);
  const [banner, setBanner] = useState('');
  const [confirmRecovery, setConfirmRecovery] = useState(false);
  const [recovering, setRecovering] = useState(false);

  const load = () => {
    api.connectivity().then(
      (reply) => {
        setTargets(((reply as { targets?: ConnectivityTarget[] }).targets) ?? []);
        setCatalogueError('');
      },
      (e) => setCatalogueError(messageOf(e)),
    );
  };
  useEffect(load, []);

  const probeOverview = overview as ProbeOverview | null;
  const probing = canProbe(probeOverview);
  const running = overview?.status?.gateway === 'running';
  const interrupted = overview?.status?.runtime_state === 'interrupted';
  const recoveryState = (overview?.mihomo_recovery as { state?: string } | undefined)?.state;
  const coreDown = running && !probing;

  const test = async (ids: string[]) => {
    const fresh = ids.filter((id) => !testing.has(id));
    if (fresh.length === 0) return;
    setTesting((t) => new Set([...t, ...fresh]));
    try {
      const reply = (await api.testConnectivity(fresh)) as { results?: ConnectivityResult[] };
      setResults((r) => {
        const next = new Map(r);
        for (const result of reply.results ?? []) next.set(result.target_id, result);
        return next;
      });
    } catch (e) {
      setBanner(messageOf(e));
    } finally {
      setTesting((t) => new Set([...t].filter((id) => !fresh.includes(id))));
    }
  };

  const recover = async () => {
    setRecovering(true);
    setBanner('');
    try {
      const op = (await api.gateway('restart-mihomo')) as Operation;
      await waitForOperation(op.id);
      setConfirmRecovery(false);
    } catch (e) {
      setBanner(messageOf(e));
      setConfirmRecovery(false);
    } finally {
      setRecovering(false);
      void refresh();
    }
  };

  const chooseBaseline = (next: Baseline) => {
    setBaseline(next);
    storeBaseline(next);
  };

  const all = targets ?? [];
  const tested = [...results.values()];
  const overall = medianOf(tested.map((r) => r.median_ms));
  const grouped = useMemo(() => categories.map((c) => ({ ...c, targets: all.filter((t) => t.category === c.id) })).filter((c) => c.targets.length > 0), [all]);

  return (
    <section className="connectivity-page" aria-labelledby="page-title">
      <header className="page-head">
        <h1 id="page-title">{translate('分流与网络连通性')}</h1>
        <div className="save-bar">
          <div className="segmented" role="radiogroup" aria-label={translate('路由基线')}>
            <button type="button" role="radio" aria-checked={baseline === 'split'} className={`nb-button${baseline === 'split' ? ' primary' : ''}`} onClick={() => chooseBaseline('split')}>{translate('国内直连 / 海外代理')}</button>
            <button type="button" role="radio" aria-checked={baseline === 'observe'} className={`nb-button${baseline === 'observe' ? ' primary' : ''}`} onClick={() => chooseBaseline('observe')}>{translate('仅观察')}</button>
          </div>
          <button type="button" className="nb-button primary" disabled={!probing || all.length === 0 || testing.size > 0} onClick={() => void test(all.map((t) => t.id))}>
            {translate('检测全部')}
          </button>
        </div>
      </header>

      {banner && <div className="banner error" role="alert"><p>{banner}</p></div>}
      {Boolean(overview?.drift) && <div className="banner warning" role="note"><p>{translate('有尚未应用的配置修改；检测结果反映的是当前运行的配置。')}</p></div>}
      {interrupted ? (
        <div className="banner warning" role="note"><p>{translate('系统重启中断了网关，请先在总览清理遗留状态；此时不能只重启 Mihomo。')}</p></div>
      ) : !running ? (
        <div className="banner" role="note"><p>{translate('网关未运行；启动网关后才能检测。')}</p></div>
      ) : coreDown && recoveryState === 'observing' ? (
        <div className="banner warning" role="note"><p>{translate('Mihomo 没有响应，正在确认是否需要自动恢复…')}</p></div>
      ) : coreDown && recoveryState === 'recovering' ? (
        <div className="banner warning" role="note"><p>{translate('正在自动恢复 Mihomo…')}</p></div>
      ) : coreDown ? (
        <div className="banner error" role="alert">
          <p>{translate('Mihomo 没有响应，自动恢复未成功。')}</p>
          <button type="button" className="nb-button primary" onClick={() => setConfirmRecovery(true)}>{translate('恢复 Mihomo')}</button>
        </div>
      ) : null}

      <div className="card connectivity-overview">
        <div>
          <strong>{translate('可达 {{reachable}}/{{tested}}', { reachable: tested.filter(isReachable).length, tested: tested.length })}</strong>
          <p>{headline(all, results, baseline)}</p>
          {overall !== undefined && <small className="nb-muted">{translate('三轮探测 · 整体中位 {{median}} ms', { median: overall })}</small>}
        </div>
        <div className="probe-scope">
          <span className="chip active">{translate('Mac 本机运行路径')} · nimbrel-control → mihomo</span>
          <a className="chip" href={ipCheckURL} target="_blank" rel="noreferrer">{translate('在浏览器中检查出口 IP')}</a>
          <span className="chip disabled" aria-disabled="true">{translate('设备侧探测（暂不可用）')}</span>
        </div>
      </div>

      {catalogueError && (
        <div className="banner error" role="alert">
          <p>{catalogueError}</p>
          <button type="button" className="nb-button" onClick={load}>{translate('重试')}</button>
        </div>
      )}
      {!targets && !catalogueError && <p className="nb-muted">{translate('正在读取检测目录…')}</p>}

      {grouped.map((group) => (
        <section key={group.id} className="card category" aria-labelledby={`category-${group.id}`}>
          <header className="section-head">
            <h2 id={`category-${group.id}`}><span className="chip">{group.short}</span> {translate(group.label)}</h2>
            <span className="nb-muted">{categorySummary(group.targets, results)}</span>
            <button type="button" className="nb-button" disabled={!probing || group.targets.some((t) => testing.has(t.id))} onClick={() => void test(group.targets.map((t) => t.id))}>
              {translate('刷新')}
            </button>
          </header>
          <ul className="targets">
            {group.targets.map((target) => {
              const result = results.get(target.id);
              const isTesting = testing.has(target.id);
              const bars = meterBars(result, isTesting);
              const mismatch = routeMismatch(target, result, baseline);
              return (
                <li key={target.id} className={`target tone-${isTesting ? 'testing' : toneOf(result) || 'none'}`} data-target={target.id}>
                  <div className="target-head">
                    <span className="symbol" aria-hidden="true">{target.symbol}</span>
                    <strong>{target.name}</strong>
                    <small className="nb-muted">{hostOf(target.url)}</small>
                  </div>
                  <div className="target-value">{resultValue(result, isTesting)}</div>
                  <div className="meter" aria-hidden="true">
                    {Array.from({ length: 8 }, (_, i) => <span key={i} className={i < bars ? 'on' : ''} />)}
                  </div>
                  <dl className="route">
                    <dt>{translate('预期')}</dt><dd>{expectedRoute(target, baseline)}</dd>
                    <dt>{translate('实际')}</dt><dd>{result ? actualRoute(result) : translate('未采集')}</dd>
                  </dl>
                  {mismatch && <span className="chip warning">{translate('路径不符')}</span>}
                  {result && (
                    <details>
                      <summary>{translate('详情')}</summary>
                      <dl className="route">
                        {result.rule && <><dt>{translate('规则')}</dt><dd>{result.rule}{result.rule_payload ? ` (${result.rule_payload})` : ''}</dd></>}
                        {result.http_status ? <><dt>HTTP</dt><dd>{result.http_status}</dd></> : null}
                        {result.tested_at && <><dt>{translate('检测时间')}</dt><dd>{new Date(result.tested_at).toLocaleString()}</dd></>}
                      </dl>
                      <ol className="samples">
                        {(result.samples ?? []).map((s, i) => (
                          <li key={i}>{translate('第 {{index}} 轮', { index: i + 1 })}: {s.delay_ms ? `${s.delay_ms} ms` : s.status}{s.error ? ` · ${s.error}` : ''}</li>
                        ))}
                      </ol>
                    </details>
                  )}
                </li>
              );
            })}
          </ul>
        </section>
      ))}

      <p className="nb-muted footnote">{translate('检测从控制服务经 Mihomo 的混合端口和 Mac 本机路由方式发出，不经过下游设备；结果代表 Mac 上的运行路径。')}</p>

      {confirmRecovery && (
        <Dialog title={translate('恢复 Mihomo')} confirmLabel={translate('恢复 Mihomo')} busy={recovering} onConfirm={() => void recover()} onCancel={() => setConfirmRecovery(false)}>
          <p>{translate('这会验证当前 applied 配置并恢复 Mihomo。DHCP/DNS、PF、IPv4 forwarding 和 Mac 网络设置不会改变；现有代理连接会重新建立。继续吗？')}</p>
        </Dialog>
      )}
    </section>
  );
}
