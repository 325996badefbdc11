// The main window: one frame around the pages. It owns the overview record and keeps it fresh,
// routes through the browser history, and hosts what every page relies on: progress, notifications,
// connection-refresh prompts, banners and the session-expired screen.
import { Component, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { pollWhileActive, subscribeStateEvents } from './activity';
import { displayState, recoveryNeedsAttention, recoveryStageLabel, settledPresentation, stateLabel, statusDetail } from './connections/status';
import { defaultConnectionView, type ConnectionView } from './connections/connections';
import { callDesktop, isDesktop, routeExternalLinks } from './desktop';
import { arrivedEarlyRead, forgetEarlyRead } from './earlyReads';
import { translate } from './i18n';
import { api, ApiError, authenticationRequiredEvent } from './release/api';
import { dismissOperation, noticeOnce, operationsSnapshot, subscribeOperations } from './release/operations';
import { useTheme } from './release/theme';
import { appVersion, versionLabel } from './release/version';
import { accessMode } from './select/lan';
import { useLanguagePreference } from './select/languagePreference';
import { addNotification, Notifications, type Notification } from './frame/Notifications';
import { useCornerClearance } from './frame/cornerClearance';
import { Dashboard } from './dashboard/Dashboard';
import { loadEveryPage, loadedPage, loadPage, type OnDemandPageId, type OnDemandPageProps } from './frame/pageChunks';
import { isPageId, narrowWindowQuery, pageFromPath, pages, parseNavigationDetail, type NavigationTarget, type PageId } from './frame/pages';
import { ProgressCard } from './frame/ProgressCard';
import { QuickSettings } from './frame/QuickSettings';
import { RefreshPrompts } from './frame/RefreshPrompts';
import { DeviceTrafficProvider, type TrafficMode } from './frame/traffic';
import type { ConnectionState, NotificationTone, Overview, PageProps, RefreshSuggestion } from './frame/types';
import './App.css';

const suggestionLimit = 3;
// How long the progress card shows a success; a page's notice within it stands for the card's.
const successNoticeOverlap = 6000;
const mustNotMiss: Record<string, [string, string]> = {
  ipv6_withdrawal_unavailable: ['IPv6 撤销通告未发送', '下游接口不可用，未能发送 IPv6 撤销通告。本地清理继续，客户端旧路由和 DNS 可能要等待有效期结束。'],
  system_dns_restore_failed: ['系统 DNS 恢复未完成', '系统 DNS 未能恢复，其他操作将继续。请检查系统 DNS 设置。'],
};

const overviewURL = '/api/v1/overview';
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

class PageBoundary extends Component<{ page: string; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidUpdate(previous: { page: string }) {
    if (previous.page !== this.props.page && this.state.failed) this.setState({ failed: false });
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <section className="page-failed" role="alert">
        <p>{translate('当前页面暂时无法显示')}</p>
        <button type="button" className="nb-button" onClick={() => this.setState({ failed: false })}>
          {translate('重试当前页面')}
        </button>
      </section>
    );
  }
}

function useNarrow(query: string): boolean {
  const [narrow, setNarrow] = useState(() => typeof window.matchMedia === 'function' && window.matchMedia(query).matches);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const list = window.matchMedia(query);
    const onChange = () => setNarrow(list.matches);
    list.addEventListener?.('change', onChange);
    return () => list.removeEventListener?.('change', onChange);
  }, [query]);
  return narrow;
}

// A page whose code loads on demand. Until it has, the page area stays empty (the sidebar works); a
// failed load reaches the page boundary, whose retry loads it again.
function OnDemandPage({ page, props }: { page: OnDemandPageId; props: OnDemandPageProps }) {
  const Page = loadedPage(page);
  const [failure, setFailure] = useState<{ page: OnDemandPageId; error: unknown } | null>(null);
  const [, setLoaded] = useState(0);
  useEffect(() => {
    if (Page) return;
    let live = true;
    loadPage(page).then(
      () => live && setLoaded((n) => n + 1),
      (error: unknown) => live && setFailure({ page, error }),
    );
    return () => {
      live = false;
    };
  }, [page, Page]);
  if (Page) return <Page {...props} />;
  if (failure?.page === page) throw failure.error;
  return <section className="page-loading" aria-busy="true" />;
}

// How long after its first frame the window waits before it loads the other pages' code.
const otherPagesDelay = 1000;

const pagePath = (page: PageId, view: ConnectionView, hash = '') =>
  page === 'connections' ? `/connections?owner=${encodeURIComponent(view.owner)}${hash}` : `/${page}${hash}`;

export function App() {
  const desktop = isDesktop();
  const [theme, setTheme] = useTheme();
  // The overview the page's entry read already is the frame's first read: its first frame shows it
  // instead of a frame that waits for it.
  const [firstOverview] = useState(() => arrivedEarlyRead(overviewURL) as Overview | undefined);
  const [overview, setOverview] = useState<Overview | null>(firstOverview ?? null);
  const [connection, setConnection] = useState<ConnectionState>(firstOverview ? 'connected' : 'connecting');
  const [expired, setExpired] = useState(false);
  const [banner, setBanner] = useState('');
  const [notifications, setNotifications] = useState<Notification[]>([]);
  const [suggestions, setSuggestions] = useState<RefreshSuggestion[]>([]);
  const [page, setPage] = useState<PageId>(() => pageFromPath(window.location.pathname));
  const [connectionsView, setConnectionsView] = useState<ConnectionView>(() => defaultConnectionView());
  const [sleepSwitching, setSleepSwitching] = useState(false);
  const [quickOpen, setQuickOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const narrow = useNarrow(narrowWindowQuery) && !desktop;
  const language = useLanguagePreference(setBanner);

  const pageRef = useRef(page);
  pageRef.current = page;
  const viewRef = useRef(connectionsView);
  viewRef.current = connectionsView;
  const dirty = useRef({ devices: false, customDNS: false });
  const scrolls = useRef<Partial<Record<PageId, number>>>({});
  const reads = useRef(0);
  const sleepToggles = useRef(0);
  const languageRefresh = useRef(language.beginLanguageRefresh);
  languageRefresh.current = language.beginLanguageRefresh;
  const nextNotification = useRef(1);
  const cornerStack = useRef<HTMLDivElement>(null);
  useCornerClearance(cornerStack);

  const notify = useCallback((tone: NotificationTone, title: string, message?: string, topic?: string) => {
    const id = nextNotification.current++;
    // A page's success notice for an operation it just saw finish says what the progress card's
    // "finished" would repeat beside it: one operation, one notice.
    if (tone === 'success') {
      for (const op of operationsSnapshot()) {
        if (op.state === 'succeeded' && !op.dismissed && Date.now() - Date.parse(op.updated_at ?? '') < successNoticeOverlap) {
          dismissOperation(op.id);
        }
      }
    }
    setNotifications((list) => addNotification(list, { id, tone, title, message, topic }));
  }, []);
  const closeNotification = useCallback((id: number) => setNotifications((list) => list.filter((n) => n.id !== id)), []);

  const refresh = useCallback(async () => {
    const read = ++reads.current;
    const toggles = sleepToggles.current;
    const adoptLanguage = languageRefresh.current();
    try {
      const reply = (await api.overview()) as Overview;
      if (read !== reads.current) return;
      setOverview((previous) => (sleepToggles.current !== toggles && previous ? { ...reply, sleep_prevention: previous.sleep_prevention } : reply));
      setBanner('');
      setConnection('connected');
      adoptLanguage(reply.ui_preferences?.language);
    } catch (error) {
      if (read !== reads.current) return;
      setConnection('unreachable');
      if (error instanceof ApiError && error.status === 401) {
        setExpired(true);
        setBanner('');
      } else {
        setBanner(messageOf(error));
      }
    }
  }, []);

  const firstReadTaken = useRef(false);
  const pollingStarted = useRef(false);
  useEffect(() => {
    if (!firstOverview || firstReadTaken.current) return;
    firstReadTaken.current = true;
    forgetEarlyRead(overviewURL);
    languageRefresh.current()(firstOverview.ui_preferences?.language);
  }, [firstOverview]);

  useEffect(() => {
    const onExpired = () => setExpired(true);
    window.addEventListener(authenticationRequiredEvent, onExpired);
    return () => window.removeEventListener(authenticationRequiredEvent, onExpired);
  }, []);

  useEffect(() => {
    if (expired) return;
    // The first start of the polling only: its first read is the page entry's.
    const readAlready = firstOverview !== undefined && !pollingStarted.current;
    pollingStarted.current = true;
    const stopPolling = pollWhileActive(refresh, 8000, !readAlready);
    const stopEvents = subscribeStateEvents(() => void refresh());
    return () => {
      stopPolling();
      stopEvents();
    };
  }, [expired, refresh, firstOverview]);

  // Any new operation or change of state re-reads the overview (and the desktop's menu-bar status).
  const operations = useSyncExternalStore(subscribeOperations, operationsSnapshot, operationsSnapshot);
  const operationStates = operations.map((op) => `${op.id}:${op.state}`).join(',');
  const seenStates = useRef(operationStates);
  useEffect(() => {
    if (seenStates.current === operationStates) return;
    seenStates.current = operationStates;
    if (expired) return;
    void refresh();
    if (desktop) callDesktop('menubar-status', { refresh: true }).catch(() => undefined);
  }, [operationStates, expired, refresh, desktop]);

  useEffect(() => {
    for (const op of operations) {
      for (const code of op.notices ?? []) {
        if (!Object.hasOwn(mustNotMiss, code) || !noticeOnce(op.id, code)) continue;
        const [title, message] = mustNotMiss[code];
        notify('error', translate(title), translate(message));
      }
    }
  }, [operations, notify]);

  useEffect(() => routeExternalLinks((message) => setBanner(message)), []);

  // The other pages load once the first one has been drawn, so that switching to one seldom waits.
  useEffect(() => {
    const timer = window.setTimeout(loadEveryPage, otherPagesDelay);
    return () => window.clearTimeout(timer);
  }, []);

  const gateway = overview?.status?.gateway;
  useEffect(() => {
    if (gateway !== 'running') setSuggestions((s) => (s.length ? [] : s));
  }, [gateway]);

  const suggestRefresh = useCallback((suggestion: RefreshSuggestion) => {
    setSuggestions((list) => [...list.filter((s) => s.key !== suggestion.key), suggestion].slice(-suggestionLimit));
  }, []);
  const closeSuggestion = useCallback((key: string) => setSuggestions((list) => list.filter((s) => s.key !== key)), []);

  const scrollToTarget = useCallback((target: NavigationTarget) => {
    const smooth = !(window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false);
    if (target === 'bottom') {
      window.scrollTo({ top: document.documentElement.scrollHeight, behavior: smooth ? 'smooth' : 'auto' });
      return;
    }
    const element = document.getElementById('gateway-control');
    element?.scrollIntoView?.({ block: 'center', behavior: smooth ? 'smooth' : 'auto' });
    if (element instanceof HTMLButtonElement && !element.disabled) element.focus({ preventScroll: true });
  }, []);

  // Leaving a page with unsaved edits asks first; false when the user stays.
  const confirmLeave = useCallback((from: PageId, to: PageId) => {
    if (from === to) return true;
    if (from === 'devices' && dirty.current.devices) {
      if (!window.confirm(translate('设备页还有尚未保存的修改，确定离开并放弃这些修改吗？'))) return false;
      dirty.current.devices = false;
    }
    if (from === 'sources' && dirty.current.customDNS) {
      if (!window.confirm(translate('自定义 DNS 还有未保存的修改，确定离开并放弃这些修改吗？'))) return false;
      dirty.current.customDNS = false;
    }
    if (from === 'policies' || from === 'connections') scrolls.current[from] = window.scrollY;
    return true;
  }, []);

  const switchTo = useCallback((next: PageId) => {
    setPage(next);
    setMenuOpen(false);
    const remembered = next === 'policies' || next === 'connections' ? scrolls.current[next] : undefined;
    requestAnimationFrame(() => window.scrollTo({ top: remembered ?? 0 }));
  }, []);

  const navigate = useCallback((next: PageId, target?: NavigationTarget) => {
    const hash = target === 'bottom' ? '#gateway-control-bottom' : target ? '#gateway-control' : '';
    if (next === pageRef.current) {
      if (target) {
        window.history.replaceState(null, '', pagePath(next, viewRef.current, hash));
        scrollToTarget(target);
      }
      return true;
    }
    if (!confirmLeave(pageRef.current, next)) return false;
    window.history.pushState(null, '', pagePath(next, viewRef.current, hash));
    switchTo(next);
    if (target) requestAnimationFrame(() => scrollToTarget(target));
    return true;
  }, [confirmLeave, scrollToTarget, switchTo]);

  useEffect(() => {
    const onPop = () => {
      const next = pageFromPath(window.location.pathname);
      const from = pageRef.current;
      if (!confirmLeave(from, next)) {
        window.history.pushState(null, '', pagePath(from, viewRef.current));
        return;
      }
      if (next === 'connections') {
        const owner = new URLSearchParams(window.location.search).get('owner') || 'all';
        setConnectionsView((v) => ({ ...v, owner }));
      }
      if (next !== from) switchTo(next);
    };
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, [confirmLeave, switchTo]);

  useEffect(() => {
    const onNavigate = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail !== 'string') return;
      const { page: target, query, section } = parseNavigationDetail(detail);
      if (!isPageId(target)) return;
      if (target === 'connections') {
        const owner = query.get('owner') || 'all';
        if (!confirmLeave(pageRef.current, 'connections')) return;
        const view = defaultConnectionView(`?owner=${encodeURIComponent(owner)}`);
        scrolls.current.connections = 0;
        setConnectionsView(view);
        window.history.pushState(null, '', pagePath('connections', view));
        switchTo('connections');
        return;
      }
      if (target === 'network') {
        navigate('network', 'control');
        return;
      }
      if (!navigate(target)) return;
      if (target === 'dashboard' && section === 'active-devices') {
        window.history.replaceState(null, '', '/dashboard#active-devices');
        requestAnimationFrame(() => {
          const element = document.getElementById('active-devices');
          element?.scrollIntoView?.({ block: 'start' });
          element?.focus?.();
        });
      } else if (target === 'sources' && section === 'custom-dns') {
        window.history.replaceState(null, '', '/sources#custom-dns');
      }
    };
    window.addEventListener('nimbrel:navigate', onNavigate);
    return () => window.removeEventListener('nimbrel:navigate', onNavigate);
  }, [confirmLeave, navigate, switchTo]);

  const toggleSleep = async (enabled: boolean) => {
    setSleepSwitching(true);
    sleepToggles.current += 1;
    try {
      const record = await api.setSleepPrevention(enabled);
      setOverview((o) => (o ? { ...o, sleep_prevention: record } : o));
      await refresh();
    } catch (error) {
      setBanner(messageOf(error));
    } finally {
      setSleepSwitching(false);
    }
  };

  // The quick settings close like a menu: a click elsewhere or Escape.
  const foot = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!quickOpen) return;
    const onPointer = (event: PointerEvent) => {
      if (!foot.current?.contains(event.target as Node)) setQuickOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !(narrow && menuOpen)) setQuickOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [quickOpen, narrow, menuOpen]);

  // The modal navigation of narrow windows: focus stays inside, Escape closes, the page stays put.
  const drawer = useRef<HTMLElement>(null);
  useEffect(() => {
    if (!narrow || !menuOpen) return;
    const previousOverflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    const focusables = () => Array.from(drawer.current?.querySelectorAll<HTMLElement>('button:not(:disabled), a[href], input:not(:disabled)') ?? []);
    focusables()[0]?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        setMenuOpen(false);
        return;
      }
      if (event.key !== 'Tab') return;
      const list = focusables();
      if (list.length === 0) return;
      const first = list[0];
      const last = list[list.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.body.style.overflow = previousOverflow;
      document.removeEventListener('keydown', onKey);
    };
  }, [narrow, menuOpen]);
  useEffect(() => {
    if (!narrow) setMenuOpen(false);
  }, [narrow]);

  const shown = useMemo(() => {
    if (!overview) return overview;
    const presentation = settledPresentation(overview.presentation, operations);
    return presentation === overview.presentation ? overview : { ...overview, presentation };
  }, [overview, operations]);
  const status = useMemo(() => {
    if (connection !== 'connected') return { state: connection, label: stateLabel(connection), detail: '' };
    const state = displayState(shown?.presentation, shown?.status?.gateway, shown?.status?.runtime_state);
    return { state, label: stateLabel(state), detail: statusDetail(shown?.presentation, Boolean(shown?.drift), shown?.status?.gateway) };
    // language.preference re-derives the texts after a language switch
  }, [connection, shown, language.preference]);

  const pageEntry = pages.find((p) => p.id === page)!;
  const recovery = overview?.recovery;
  const showRecoveryBanner = Boolean(recovery?.required) && recoveryNeedsAttention(recovery?.stage);
  const trafficMode: TrafficMode = expired || connection !== 'connected' ? 'off'
    : gateway === 'running' || gateway === 'degraded' ? 'live'
      : gateway === 'stopped' ? 'idle' : 'off';
  const lanMode = accessMode().mode === 'lan';

  const pageProps: PageProps = {
    // A record the service can no longer confirm is not handed on: the pages would keep showing a
    // running gateway beside a sidebar that says the service is gone.
    overview: connection === 'unreachable' ? null : shown,
    connection,
    refresh,
    notify,
    navigate,
    suggestRefresh,
    setDevicesDirty: (value) => {
      dirty.current.devices = value;
    },
    setCustomDNSDirty: (value) => {
      dirty.current.customDNS = value;
    },
  };

  const statusButton = (
    <button type="button" className={`status-button state-${status.state}`} aria-expanded={quickOpen} onClick={() => setQuickOpen((o) => !o)}>
      <span className="status-dot" aria-hidden="true" />
      <span className="status-text">
        <strong>{status.label}</strong>
        {status.detail && <small>{status.detail}</small>}
      </span>
    </button>
  );

  const navigation = (
    <nav aria-label={translate('页面')}>
      <ul className="nav-list">
        {pages.map((entry) => (
          <li key={entry.id}>
            <a
              href={entry.id === 'connections' ? pagePath('connections', connectionsView) : `/${entry.id}`}
              aria-current={entry.id === page ? 'page' : undefined}
              onClick={(event) => {
                if (event.metaKey || event.ctrlKey || event.shiftKey || event.button !== 0) return;
                event.preventDefault();
                navigate(entry.id);
              }}
            >
              <span className="nav-icon" aria-hidden="true">{entry.icon}</span>
              {translate(entry.label)}
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );

  const sidebar = (
    <aside
      ref={drawer}
      className={`sidebar${narrow ? ' drawer' : ''}${narrow && menuOpen ? ' open' : ''}`}
      role={narrow ? 'dialog' : undefined}
      aria-modal={narrow && menuOpen ? true : undefined}
      aria-label={narrow ? translate('导航') : undefined}
      hidden={narrow && !menuOpen}
    >
      <div className="brand">
        <img src="/nimbrel-icon.png" alt="" width={32} height={32} />
        <span>Nimbrel</span>
      </div>
      {navigation}
      <div className="sidebar-foot" ref={foot}>
        {statusButton}
        {quickOpen && (
          <QuickSettings
            overview={overview}
            sleepSwitching={sleepSwitching}
            onSleepToggle={(enabled) => void toggleSleep(enabled)}
            language={language}
            onLanguageChanged={() => void refresh()}
            theme={theme}
            setTheme={setTheme}
            onError={setBanner}
          />
        )}
        <p className="version nb-muted">{versionLabel(appVersion)}</p>
      </div>
    </aside>
  );

  return (
    <DeviceTrafficProvider mode={trafficMode}>
      <div className={`app${desktop ? ' desktop' : ''}${narrow ? ' narrow' : ''}`}>
        {desktop && <div className="titlebar" aria-hidden="true" />}
        {narrow && (
          <header className="topbar">
            <img src="/nimbrel-icon.png" alt="" width={28} height={28} />
            <span className="topbar-name">Nimbrel</span>
            <span className="topbar-page">{translate(pageEntry.label)}</span>
            <span className={`topbar-status state-${status.state}`}>
              <span className="status-dot" aria-hidden="true" />
              {status.label}
            </span>
            <button type="button" className="nb-button menu-button" aria-label={translate('菜单')} aria-expanded={menuOpen} onClick={() => setMenuOpen(true)}>
              ☰
            </button>
          </header>
        )}
        {narrow && menuOpen && <div className="drawer-backdrop" onClick={() => setMenuOpen(false)} />}
        {sidebar}
        <main className="content">
          {expired ? (
            <section className="session-expired" role="alert">
              <h1>{translate('Web GUI 与 Nimbrel 的安全连接已过期')}</h1>
              <p>{translate('请点击 macOS 菜单栏中的 Nimbrel 图标，然后选择“打开 Nimbrel 面板”。')}</p>
            </section>
          ) : (
            <>
              {page === 'network' && lanMode && (
                <div className="banner warning" role="note">{translate('修改 Mac 网络地址或恢复自动 DHCP 可能断开当前页面。断开后请在 Mac 上确认结果和新的管理地址，勿重复提交。')}</div>
              )}
              {showRecoveryBanner && (
                <div className="banner warning" role="alert">
                  <strong>{translate('网络恢复尚未完成')}</strong>
                  <p>{translate('{{stage}}。网络已开始变更；请在网络设置中完成状态机，并在路由器 DHCP 恢复已验证前不要把 Mac 切回自动 DHCP。', { stage: recoveryStageLabel(recovery?.stage) })}</p>
                  <button type="button" className="nb-button" onClick={() => navigate('network', 'control')}>{translate('继续恢复')}</button>
                </div>
              )}
              {banner && (
                <div className="banner error" role="alert">
                  <p>{banner}</p>
                  <button type="button" className="nb-button" onClick={() => void refresh()}>{translate('重试')}</button>
                </div>
              )}
              <PageBoundary page={page}>
                {page === 'dashboard' ? (
                  <Dashboard {...pageProps} />
                ) : (
                  <OnDemandPage page={page} props={{ ...pageProps, view: connectionsView, setView: setConnectionsView }} />
                )}
              </PageBoundary>
            </>
          )}
        </main>
        {/* One stack in the corner the pages keep free below their content: notices never lie over
            the header's actions or a form's fields, nor over one another. */}
        <div className="corner-stack" ref={cornerStack}>
          {!expired && <RefreshPrompts suggestions={suggestions} onClose={closeSuggestion} refreshOverview={refresh} />}
          <Notifications items={notifications} onClose={closeNotification} />
          {!expired && <ProgressCard onOpenDiagnostics={() => navigate('diagnostics')} />}
        </div>
      </div>
    </DeviceTrafficProvider>
  );
}
