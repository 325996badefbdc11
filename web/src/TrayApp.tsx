// The menu-bar panel and its more-actions window. The panel shows the gateway's state, live traffic
// with a one-minute chart, the Mac's own routing, the busiest devices, network details and the
// lid-closed switch; the more-actions window holds the browser, summary, login item, update,
// uninstall and quit actions. Everything but the Mac routing read comes through the bridge.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { pollWhileActive } from './activity';
import {
  canonicalMAC,
  formatRate,
  gatewayShortLabel,
  ipv6StateLabel,
  isTransitional,
  niceAxisMax,
  recoveryStageLabel,
  stateLabel,
  statusDetail,
  trendPaths,
} from './connections/status';
import { callDesktop, copyText } from './desktop';
import { canQuitFully, diagnosticSummary, rankTrayDevices, type MenuSnapshot, type Ranking, type TrayDevice } from './desktopUtilities/menuStatus';
import { LoginSwitch } from './desktopUtilities/LoginSwitch';
import { loginHint, newerVersionKnown, uninstallHint, useDesktopUtilities } from './desktopUtilities/useDesktopUtilities';
import { useMenuStatus } from './desktopUtilities/useMenuStatus';
import {
  applyLanguage,
  currentLanguage,
  isLanguagePreference,
  loadLanguageTable,
  readLanguagePreference,
  resolveLanguage,
  storeLanguagePreference,
  subscribeLanguage,
  translate,
} from './i18n';
import { api } from './release/api';
import { useTheme } from './release/theme';
import { appVersion, versionLabel } from './release/version';
import { Switch } from './select/Switch';
import './select/Select.css';
import './TrayApp.css';

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function topologyName(topology: unknown): string {
  if (topology === 'same_wifi_dhcp') return translate('局域网 DHCP 接管');
  if (topology === 'same_lan') return translate('旁路由模式');
  if (topology === 'isolated_lan') return translate('独立下游 LAN');
  return translate('IPv4 网关');
}

// The panels follow the language the main window chose, as the service reports it.
function useFollowedLanguage() {
  const [, setLanguage] = useState(0);
  useEffect(() => subscribeLanguage(() => setLanguage((n) => n + 1)), []);
  const following = useRef(false);
  return useCallback((snapshot: MenuSnapshot) => {
    const wanted = snapshot.status?.ui_preferences?.language;
    if (!isLanguagePreference(wanted) || following.current) return;
    // Judged by the language in effect, not by the stored choice: another window may have stored the
    // new one in this browser after this page had started in the old.
    if (resolveLanguage(wanted) === currentLanguage() && readLanguagePreference() === wanted) return;
    following.current = true;
    loadLanguageTable(wanted)
      .then(() => {
        applyLanguage(wanted);
        storeLanguagePreference(wanted);
      })
      .catch(() => undefined)
      .finally(() => {
        following.current = false;
      });
  }, []);
}

function useTrayAppearance() {
  const [theme] = useTheme();
  useEffect(() => {
    callDesktop('tray-appearance', { theme }).catch(() => undefined);
  }, [theme]);
}

function useFocusWhenActive() {
  useEffect(() => {
    const focus = () => {
      if (!document.hidden && window.__nimbrelWindowVisible !== false) window.focus();
    };
    focus();
    document.addEventListener('visibilitychange', focus);
    return () => document.removeEventListener('visibilitychange', focus);
  }, []);
}

interface HistoryPoint {
  time?: string;
  upload?: number;
  download?: number;
}
interface TrayActivity {
  traffic?: {
    sampled_at?: string;
    gateway_rates?: { upload?: number; download?: number };
    gateway_local?: TrayDevice;
    devices?: TrayDevice[];
    unclassified_connections?: number;
    totals?: { active_connections?: number };
  } | null;
  history?: HistoryPoint[];
  failed?: boolean;
}
interface LocalRouting {
  mode?: string;
  global_group?: { selected?: string };
  udp_behavior?: string;
  transports?: string[];
  warning?: string;
  consistent?: boolean;
}

function routingModeText(routing: LocalRouting | null, state: 'loading' | 'failed' | 'stopped' | 'ready'): string {
  if (state === 'stopped') return translate('网关未运行');
  if (state === 'failed') return translate('暂不可用');
  if (!routing) return translate('正在读取…');
  if (routing.mode === 'global') {
    return routing.global_group?.selected ? translate('固定出口 · {{exit}}', { exit: routing.global_group.selected }) : translate('固定出口');
  }
  if (routing.mode === 'direct') return translate('本机直连');
  return translate('按规则');
}

function udpText(value: unknown): string {
  if (value === 'proxy') return translate('走代理');
  if (value === 'direct') return translate('直连');
  if (value === 'reject') return translate('拒绝');
  return translate('按规则');
}

const deviceName = (d: TrayDevice) =>
  d.identity_source === 'gateway_local' ? translate('本机 Mac') : d.name || d.hostname || (d.ip ? translate('设备 {{address}}', { address: d.ip }) : canonicalMAC(d.mac) || d.key);

function TrafficChart({ history }: { history: HistoryPoint[] }) {
  const downloads = history.map((p) => p.download ?? 0);
  const uploads = history.map((p) => p.upload ?? 0);
  const max = niceAxisMax([...downloads, ...uploads]);
  const down = trendPaths(downloads, max, 4, 56);
  const up = trendPaths(uploads, max, 4, 56);
  return (
    <svg className="tray-chart" viewBox="0 0 100 60" preserveAspectRatio="none" aria-hidden="true">
      <path className="tray-chart-area" d={down.area} />
      <path className="tray-chart-down" d={down.line} />
      <path className="tray-chart-up" d={up.line} />
    </svg>
  );
}

function DeviceRow({ device, onShow }: { device: TrayDevice; onShow: (owner: string) => void }) {
  const [open, setOpen] = useState(false);
  const addresses = device.addresses && device.addresses.length > 0 ? device.addresses.join(', ') : device.ip ?? '';
  return (
    <li className="tray-device">
      <button type="button" className="tray-row-button" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span>{deviceName(device)}</span>
        <span className="tray-rate">↓ {formatRate(device.download_rate ?? 0)} · ↑ {formatRate(device.upload_rate ?? 0)}</span>
      </button>
      {open && (
        <dl className="tray-details">
          <dt>{translate('地址')}</dt>
          <dd>{addresses || '—'}</dd>
          <dt>{translate('活动连接')}</dt>
          <dd>{device.active_connections ?? 0}</dd>
          <dt>{translate('主要出口')}</dt>
          <dd>{device.primary_egress || '—'}</dd>
          <dd className="tray-details-link">
            <button type="button" className="tray-link" onClick={() => onShow(device.key)}>
              {translate('在桌面窗口中查看连接')}
            </button>
          </dd>
        </dl>
      )}
    </li>
  );
}

export function TrayApp() {
  useTrayAppearance();
  useFocusWhenActive();
  const follow = useFollowedLanguage();
  const menu = useMenuStatus({ interval: 1000, refresh: false, onSnapshot: follow });
  const snapshot = menu.snapshot;
  const status = snapshot.status;
  const gatewayUp = status?.gateway === 'running' || status?.gateway === 'degraded';
  const [activity, setActivity] = useState<TrayActivity | null>(null);
  const [routing, setRouting] = useState<LocalRouting | null>(null);
  const [routingFailed, setRoutingFailed] = useState(false);
  const [ranking, setRanking] = useState<Ranking | null>(null);
  const [routingOpen, setRoutingOpen] = useState(false);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    const onMenu = (event: Event) => setMenuOpen(Boolean((event as CustomEvent).detail));
    window.addEventListener('nimbrel:tray-menu', onMenu);
    return () => window.removeEventListener('nimbrel:tray-menu', onMenu);
  }, []);

  useEffect(() => {
    if (!gatewayUp) {
      setActivity(null);
      setRouting(null);
      setRoutingFailed(false);
      setRanking(null);
      return undefined;
    }
    const stopActivity = pollWhileActive(async () => {
      try {
        const reply = await callDesktop<TrayActivity>('tray-activity');
        setActivity(reply);
        const sampled = reply?.traffic?.sampled_at ? Date.parse(reply.traffic.sampled_at) : Number.NaN;
        const now = Number.isFinite(sampled) ? sampled : Date.now();
        setRanking((previous) => rankTrayDevices(reply?.traffic?.devices ?? [], previous, now));
      } catch {
        setActivity({ failed: true, traffic: null, history: [] });
      }
    }, 1000);
    const stopRouting = pollWhileActive(async () => {
      try {
        setRouting((await api.localRouting()) as LocalRouting);
        setRoutingFailed(false);
      } catch {
        setRoutingFailed(true);
      }
    }, 2000);
    return () => {
      stopActivity();
      stopRouting();
    };
  }, [gatewayUp]);

  const show = (page: string, extra: Record<string, string> = {}) => {
    callDesktop('show-main', { page, ...extra }).catch((e: unknown) => setError(messageOf(e)));
  };

  const indicator = snapshot.indicator;
  const detail = status ? statusDetail(status.presentation, Boolean(status.drift), status.gateway) : '';
  const history = activity?.history ?? [];
  const traffic = activity?.traffic ?? null;
  const devices = traffic?.devices ?? [];
  const shown = (ranking?.keys ?? []).map((k) => devices.find((d) => d.key === k)).filter((d): d is TrayDevice => Boolean(d));
  const busyDevices = devices.filter((d) => (d.active_connections ?? 0) > 0).length;
  // The Mac's own connections, the devices' and those no row could claim.
  const totalConnections =
    (traffic?.gateway_local?.active_connections ?? 0) + (traffic?.totals?.active_connections ?? 0) + (traffic?.unclassified_connections ?? 0);
  const routingState = !gatewayUp ? 'stopped' : routingFailed ? 'failed' : routing ? 'ready' : 'loading';
  const sleep = status?.sleep_prevention;

  let caption: string;
  if (!status) caption = translate('等待网关状态…');
  else if (!gatewayUp) caption = translate('启动网关后显示实时流量');
  else if (activity?.failed) caption = translate('流量暂不可用');
  else if (history.length > 1) caption = translate('近 60 秒 · 经 Nimbrel 的流量');
  else caption = translate('正在采样流量…');

  let notice: ReactNode = null;
  if (!status) {
    notice = (
      <div className="tray-notice">
        <strong>{indicator === 'connecting' ? translate('正在连接后台服务…') : translate('状态暂不可用。后台连接恢复后会自动更新。')}</strong>
        {indicator !== 'connecting' && snapshot.service_actions && (
          <button type="button" className="nb-button" disabled={menu.lifecycleBusy} onClick={() => void menu.reconnect()}>
            {translate('重新连接后台服务')}
          </button>
        )}
      </div>
    );
  } else if (indicator === 'recovery') {
    notice = (
      <div className="tray-notice warn">
        <strong>{translate('网络恢复尚未完成')}</strong>
        <span>{recoveryStageLabel(status.recovery_stage)}</span>
        <button type="button" className="nb-button" onClick={() => show('network')}>{translate('继续恢复')}</button>
      </div>
    );
  } else if (indicator === 'degraded' || indicator === 'interrupted') {
    notice = (
      <div className="tray-notice warn">
        <strong>{stateLabel(indicator)}</strong>
        <span>{detail || translate('请在网络设置中查看异常原因。')}</span>
        <button type="button" className="nb-button" onClick={() => show('network')}>{translate('查看网络设置')}</button>
      </div>
    );
  } else if (isTransitional(indicator) || indicator === 'unknown') {
    notice = (
      <div className="tray-notice">
        <strong>{stateLabel(indicator)}</strong>
        {detail && <span>{detail}</span>}
      </div>
    );
  } else if (status.drift) {
    notice = (
      <div className="tray-notice">
        <strong>{status.gateway === 'stopped' ? translate('配置将在下次启动时应用') : translate('有配置待应用，当前仍使用原配置')}</strong>
      </div>
    );
  } else if (status.presentation?.diagnosis_warning) {
    notice = (
      <div className="tray-notice">
        <strong>{translate('上次诊断有待检查项')}</strong>
        <button type="button" className="nb-button" onClick={() => show('diagnostics')}>{translate('查看诊断')}</button>
      </div>
    );
  }

  return (
    <main className="tray-panel">
      <header className="tray-header">
        <img src="/nimbrel-icon.png" alt="" width={28} height={28} />
        <div className="tray-title">
          <strong>Nimbrel</strong>
          <span className={`tray-state state-${indicator}`} title={detail}>
            <span className="status-dot" />
            {stateLabel(indicator)}
          </span>
        </div>
        <button
          type="button"
          className="tray-more"
          aria-label={translate('更多操作')}
          aria-expanded={menuOpen}
          onClick={() => callDesktop('toggle-tray-menu').catch((e: unknown) => setError(messageOf(e)))}
        >
          ···
        </button>
      </header>
      {status && (
        <p className="tray-subtitle">
          {topologyName(status.topology)} · {status.lan_ip || '—'}
        </p>
      )}
      {error && <p className="nb-error-text" role="alert">{error}</p>}
      {notice}

      <section className="tray-card" aria-label={translate('实时流量')}>
        {gatewayUp && history.length > 1 && (
          <>
            <div className="tray-rates">
              <span>↓ {formatRate(traffic?.gateway_rates?.download ?? 0)}</span>
              <span>↑ {formatRate(traffic?.gateway_rates?.upload ?? 0)}</span>
            </div>
            <TrafficChart history={history} />
          </>
        )}
        <p className="tray-caption">
          {caption}
          {status && !gatewayUp && (
            <button type="button" className="tray-link" onClick={() => show('network')}>{translate('前往启动')}</button>
          )}
        </p>
      </section>

      <section className="tray-card">
        <button type="button" className="tray-row-button" aria-expanded={routingOpen} onClick={() => setRoutingOpen(!routingOpen)}>
          <span>{translate('本机出口')}</span>
          <span>{routingModeText(routing, routingState)}</span>
        </button>
        {routingOpen && routing && gatewayUp && (
          <dl className="tray-details">
            <dt>{translate('模式')}</dt>
            <dd>{routingModeText(routing, 'ready')}</dd>
            <dt>{translate('当前出口')}</dt>
            <dd>{routing.global_group?.selected || '—'}</dd>
            <dt>UDP</dt>
            <dd>{udpText(routing.udp_behavior)}</dd>
            <dt>{translate('接入通道')}</dt>
            <dd>{(routing.transports ?? []).map((t) => (t === 'tun' ? 'TUN' : translate('显式代理'))).join(' · ') || '—'}</dd>
            {(routing.warning || routing.consistent === false) && <dd className="nb-error-text">{translate('本机出口需要检查')}</dd>}
            <dd className="tray-details-link">
              <button type="button" className="tray-link" onClick={() => show('devices')}>{translate('查看设备')}</button>
            </dd>
          </dl>
        )}
      </section>

      <section className="tray-card" aria-label={translate('活跃设备')}>
        <div className="tray-card-head">
          <strong>{translate('活跃设备')}</strong>
          <button type="button" className="tray-link" onClick={() => show('dashboard', { section: 'active-devices' })}>{translate('查看全部')}</button>
        </div>
        {!gatewayUp ? (
          <p className="tray-caption">{translate('启动网关后显示活跃设备')}</p>
        ) : activity?.failed ? (
          <p className="tray-caption">{translate('设备流量暂不可用')}</p>
        ) : !traffic ? (
          <p className="tray-caption">{translate('正在读取活跃设备…')}</p>
        ) : (
          <>
            <ul className="tray-devices">
              {traffic.gateway_local && (
                <DeviceRow device={{ ...traffic.gateway_local, identity_source: 'gateway_local', key: 'gateway-local' }} onShow={(owner) => show('connections', { owner })} />
              )}
              {shown.map((d) => (
                <DeviceRow key={d.key} device={d} onShow={(owner) => show('connections', { owner })} />
              ))}
            </ul>
            <p className="tray-caption">
              {busyDevices > 0
                ? translate('活跃下游 {{devices}} 台 · 总连接 {{connections}}', { devices: busyDevices, connections: totalConnections })
                : translate('本机 Mac 与下游设备分别统计')}
            </p>
          </>
        )}
      </section>

      <section className="tray-card">
        <button type="button" className="tray-row-button" aria-expanded={detailsOpen} onClick={() => setDetailsOpen(!detailsOpen)}>
          <span>{translate('网络状态')}</span>
          <span>{status ? gatewayShortLabel(status.gateway, undefined) : '—'}</span>
        </button>
        {detailsOpen && status && (
          <dl className="tray-details">
            <dt>{translate('网关')}</dt>
            <dd>{gatewayShortLabel(status.gateway, undefined)}</dd>
            <dt>{translate('接管模式')}</dt>
            <dd>{topologyName(status.topology)}</dd>
            <dt>LAN IP</dt>
            <dd>{status.lan_ip || '—'}</dd>
            <dt>{translate('客户端')}</dt>
            <dd>{status.devices_error ? translate('数据不完整') : status.client_count ?? 0}</dd>
            <dt>DHCP / DNS</dt>
            <dd>{status.dhcp === 'disabled' ? translate('已关闭') : gatewayShortLabel(status.dhcp, undefined)}</dd>
            <dt>mihomo</dt>
            <dd>{status.mihomo?.startsWith('running') ? `${stateLabel('running')}${status.mihomo.slice('running'.length)}` : stateLabel(status.mihomo)}</dd>
            <dt>TUN</dt>
            <dd>{ipv6StateLabel(status.tun)}{status.tun_interface ? ` · ${status.tun_interface}` : ''}</dd>
            <dt>PF</dt>
            <dd>{status.pf_anchor === 'loaded' ? translate('已加载') : status.pf_anchor === 'loaded_recorded' ? translate('已加载（按记录，未能复核）') : translate('未加载')}</dd>
            <dt>{translate('IPv4 接管')}</dt>
            <dd>{ipv6StateLabel(status.ipv4_takeover)}</dd>
            <dt>{translate('IPv6 接管')}</dt>
            <dd>{ipv6StateLabel(status.ipv6_takeover)}</dd>
            {status.recovery_stage === 'prepared' && <dd>{translate('恢复资料已准备；尚未改动网络')}</dd>}
            <dd className="tray-details-link">
              <button type="button" className="tray-link" onClick={() => show('network')}>{translate('查看网络设置')}</button>
            </dd>
          </dl>
        )}
      </section>

      <section className="tray-card tray-sleep">
        <div>
          <div>{translate('合盖保持运行')}</div>
          {sleep?.active && <small className="nb-muted">{translate('合盖运行会增加耗电和发热，请保持 Mac 接通电源并注意散热。')}</small>}
          {(sleep?.error || menu.error) && <small className="nb-error-text">{sleep?.error || menu.error}</small>}
        </div>
        <Switch label={translate('合盖保持运行')} checked={Boolean(sleep?.active)} disabled={!sleep || menu.sleepBusy} onChange={(on) => void menu.changeSleep(on)} />
      </section>

      <footer className="tray-footer">
        <button type="button" className="nb-button primary" onClick={() => show('dashboard')}>{translate('打开 Nimbrel 面板')}</button>
      </footer>
    </main>
  );
}

export function TrayMenuApp() {
  useTrayAppearance();
  const follow = useFollowedLanguage();
  const menu = useMenuStatus({ interval: 1000, refresh: false, onSnapshot: follow });
  const utilities = useDesktopUtilities();
  const [opening, setOpening] = useState(false);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState('');
  const snapshot = menu.snapshot;
  const login = utilities.state?.login;
  const update = utilities.state?.update;
  const hint = loginHint(login);
  const fullQuit = canQuitFully(snapshot);
  const uninstallAllowed = snapshot.can_uninstall && utilities.state?.uninstall === 'available';

  const openBrowser = async () => {
    if (opening) return;
    setOpening(true);
    setError('');
    try {
      await callDesktop('open-browser');
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setOpening(false);
    }
  };
  const copySummary = async () => {
    try {
      await copyText(diagnosticSummary(snapshot));
      setCopied(true);
      window.setTimeout(() => setCopied(false), 2000);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const shownError = error || utilities.error || menu.error;

  return (
    <main className="tray-panel tray-menu">
      <button type="button" className="tray-menu-item" disabled={opening} onClick={() => void openBrowser()}>
        {opening ? translate('正在打开浏览器…') : translate('在浏览器中打开')}
      </button>
      <button type="button" className="tray-menu-item" onClick={() => void copySummary()}>
        {copied ? translate('已复制') : translate('复制诊断摘要')}
      </button>
      <button type="button" className="tray-menu-item" onClick={() => void menu.refresh()}>
        {translate('刷新')}
      </button>
      <hr />
      <div className="tray-menu-row">
        <span>{translate('登录时显示')}</span>
        <LoginSwitch utilities={utilities} />
      </div>
      {hint && <small className={login?.failed ? 'nb-error-text' : 'nb-muted'}>{hint.text}</small>}
      {hint?.settings && (
        <button type="button" className="tray-menu-item" onClick={() => void utilities.openLink('login-settings')}>
          {translate('打开登录项设置')}
        </button>
      )}
      <button type="button" className="tray-menu-item" disabled={utilities.checking} onClick={() => void utilities.check()}>
        {utilities.checking ? translate('正在检查…') : translate('检查更新')}
        {newerVersionKnown(update) && <span className="tray-dot" aria-label={translate('有新版本')} />}
      </button>
      {update?.failed && <small className="nb-error-text">{translate('无法检查更新，请稍后重试。')}</small>}
      {!update?.failed && newerVersionKnown(update) && (
        <button type="button" className="tray-menu-item" onClick={() => void utilities.openLink('open-external', { url: update?.url })}>
          {translate('打开稳定版 {{version}} 下载页', { version: update?.version ?? '' })}
        </button>
      )}
      {!update?.failed && !newerVersionKnown(update) && update?.checked && <small className="nb-muted">{translate('没有更新的稳定版')}</small>}
      <button type="button" className="tray-menu-item" onClick={() => callDesktop('show-main', { page: 'diagnostics' }).catch((e: unknown) => setError(messageOf(e)))}>
        {translate('诊断')}
      </button>
      <button type="button" className="tray-menu-item" disabled={utilities.busy || !uninstallAllowed} onClick={() => void utilities.uninstall()}>
        {translate('卸载 Nimbrel…')}
      </button>
      <small className="nb-muted">{uninstallHint(utilities.state?.uninstall ?? '', uninstallAllowed)}</small>
      <hr />
      <small className="nb-muted">{versionLabel(update?.current || appVersion)}</small>
      <button
        type="button"
        className="tray-menu-item"
        disabled={menu.lifecycleBusy || !fullQuit}
        title={fullQuit ? undefined : translate('请先在网络设置中停止网关并完成恢复。')}
        onClick={() => void menu.quit(true)}
      >
        {translate('退出 Nimbrel…')}
      </button>
      <button type="button" className="tray-menu-item" disabled={menu.lifecycleBusy} onClick={() => void menu.quit(false)}>
        {translate('只退出桌面 App…')}
      </button>
      {shownError && <p className="nb-error-text" role="alert">{shownError}</p>}
    </main>
  );
}
