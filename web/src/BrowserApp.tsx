// The application of an ordinary browser tab. On the loopback listener the session cookie from the
// bootstrap link already signs the page in; on the LAN listener the page signs in with the
// management password first.
import { useCallback, useEffect, useRef, useState, type ComponentType, type FormEvent } from 'react';
import { translate } from './i18n';
import { authenticationRequiredEvent } from './release/api';
import { clearOperations } from './release/operations';
import { useTheme } from './release/theme';
import { lanClient, lanErrorText, lanPasswordInputLimit, setAccessMode, takeArrivedSession, type AccessSession } from './select/lan';
import { loadMainWindow, mainWindowIfLoaded } from './windows';
import './select/Select.css';

// The main window is what almost every browser tab shows next, so its chunk loads while the
// session is asked for (the page's entry asks for both). It is rendered as a plain component once
// loaded, not through a suspending boundary: content revealed from a boundary waits out the UI
// library's reveal throttle, which would hold back the window's first paint for no reason. When the
// chunk and the session's answer are both in by the first render, the main window is that render.
function initialSession(): AccessSession | null {
  const session = takeArrivedSession();
  if (!session) return null;
  setAccessMode(session);
  return session;
}

export function BrowserApp() {
  useTheme();
  const [session, setSession] = useState<AccessSession | null>(initialSession);
  const signedInAtStart = useRef(session !== null);
  const [loadError, setLoadError] = useState('');
  const [expiredNotice, setExpiredNotice] = useState('');
  const [password, setPassword] = useState('');
  const [signInError, setSignInError] = useState('');
  const [signingIn, setSigningIn] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  // On the loopback listener the answer comes within milliseconds; showing the LAN card meanwhile
  // would only flash it. It appears when the answer takes longer.
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    const timer = window.setTimeout(() => setSlow(true), 300);
    return () => window.clearTimeout(timer);
  }, []);

  const load = useCallback(async () => {
    setLoadError('');
    try {
      const reply = await lanClient.session();
      if (reply?.mode !== 'local' && reply?.mode !== 'lan') throw new Error('unexpected access mode');
      setAccessMode(reply);
      setSession(reply);
    } catch (error) {
      setLoadError(lanErrorText(error));
    }
  }, []);

  // A failed chunk load is tried once more; a second failure reaches the start-up boundary.
  const [app, setApp] = useState<{ App: ComponentType } | { failed: unknown } | null>(() => {
    const App = mainWindowIfLoaded();
    return App ? { App } : null;
  });
  useEffect(() => {
    let live = true;
    // Also when the first render found the chunk loaded (the state then stays as it is): it may have
    // loaded between that render and this effect.
    loadMainWindow()
      .catch(() => loadMainWindow())
      .then(
        (App) => live && setApp((current) => current ?? { App }),
        (error: unknown) => live && setApp({ failed: error }),
      );
    if (!signedInAtStart.current) void load();
    return () => {
      live = false;
    };
  }, [load]);

  const lanMode = session?.mode === 'lan';
  useEffect(() => {
    if (!lanMode) return;
    const onExpired = () => {
      setSession((s) => (s ? { ...s, authenticated: false } : s));
      setExpiredNotice(translate('登录已过期或已退出，请重新输入管理密码。'));
      setPassword('');
      setSignInError('');
      clearOperations();
    };
    window.addEventListener(authenticationRequiredEvent, onExpired);
    return () => window.removeEventListener(authenticationRequiredEvent, onExpired);
  }, [lanMode]);

  const signIn = async (event: FormEvent) => {
    event.preventDefault();
    if (!password || signingIn) return;
    setSigningIn(true);
    setSignInError('');
    try {
      const reply = await lanClient.login(password);
      const next: AccessSession = { ...session, ...reply, mode: reply?.mode === 'local' ? 'local' : 'lan', authenticated: reply?.authenticated ?? true };
      setAccessMode(next);
      setPassword('');
      setExpiredNotice('');
      setSession(next);
    } catch (error) {
      setSignInError(lanErrorText(error));
      setPassword('');
      field.current?.focus();
    } finally {
      setSigningIn(false);
    }
  };

  if (session && (session.mode === 'local' || session.authenticated)) {
    if (app && 'failed' in app) throw app.failed;
    return app ? <app.App /> : null;
  }

  if (!session && !loadError && !slow) return null;

  return (
    <main className="lan-login">
      <section className="lan-card" aria-labelledby="lan-title">
        <img src="/nimbrel-icon.png" alt="" width={64} height={64} />
        <h1 id="lan-title">
          Nimbrel <span>for Mac</span>
        </h1>
        <p className="lan-subtitle">{translate('局域网管理')}</p>
        {!session ? (
          loadError ? (
            <div className="lan-status" role="alert">
              <p className="nb-error-text">{loadError}</p>
              <button type="button" className="nb-button" onClick={() => void load()}>
                {translate('重试')}
              </button>
            </div>
          ) : (
            <p className="lan-status nb-muted" role="status">{translate('正在连接管理服务…')}</p>
          )
        ) : (
          <form className="lan-form" onSubmit={signIn}>
            {expiredNotice && <p className="lan-notice" role="status">{expiredNotice}</p>}
            <label className="nb-field">
              <span>{translate('管理密码')}</span>
              <input
                ref={field}
                type="password"
                name="password"
                autoComplete="current-password"
                autoFocus
                required
                maxLength={lanPasswordInputLimit}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            </label>
            {signInError && <p className="nb-error-text" role="alert">{signInError}</p>}
            <button type="submit" className="nb-button primary" disabled={signingIn || password === ''}>
              {signingIn ? translate('正在登录…') : translate('登录')}
            </button>
            <p className="lan-hint nb-muted">{translate('忘记密码？请在 Mac 的 Nimbrel 设置中重设。')}</p>
          </form>
        )}
      </section>
    </main>
  );
}
