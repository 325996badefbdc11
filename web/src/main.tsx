// Start-up of every window, once the page's entry has asked for its chunks: language first, then
// the application that belongs to this window.
import { Component, StrictMode, useEffect, useRef, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { applyLanguage, loadLanguageTable, readLanguagePreference } from './i18n';
import { isDesktop, markUIReady } from './desktop';
import { earlyReadsAnswered } from './earlyReads';
import { earlySessionReply } from './signIn';
import { chooseApplication, loadMainWindow, showStartupError, type AppComponent } from './windows';

function ReadySignal({ children }: { children: ReactNode }) {
  const signalled = useRef(false);
  useEffect(() => {
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        if (signalled.current) return;
        signalled.current = true;
        markUIReady();
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, []);
  return <>{children}</>;
}

// A render failure outside every page boundary would leave a blank window: show the start-up text.
class StartupBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch() {
    markUIReady();
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="startup">
        <img src="/nimbrel-icon.png" alt="" />
        <p id="startup-error">
          {/* i18n-exempt: shown in both languages, since the tables may be what failed to load */}
          Nimbrel 未能载入，请重新打开应用。
          <br />
          Unable to load Nimbrel. Please reopen the app.
        </p>
      </div>
    );
  }
}

// `shellShown`: the page shows the main window's first frame already. The first render then waits for
// what makes it that same frame (the main window's chunk and the session's answer) instead of
// replacing it with an empty page for a moment; their failures are the application's to show.
// It also waits a moment for the main window's early reads, so that it shows their data at once
// rather than a frame without it; a service slow to answer does not hold the window up for long.
const earlyReadWait = 250;

export async function startApplication(
  choose: (desktop: boolean, path: string) => Promise<AppComponent> = chooseApplication,
  shellShown = false,
): Promise<void> {
  try {
    const preference = readLanguagePreference();
    // The window's chunk and the English table load side by side; both must arrive.
    const [Application] = await Promise.all([
      choose(isDesktop(), window.location.pathname),
      loadLanguageTable(preference),
      shellShown && loadMainWindow().catch(() => undefined),
      shellShown && earlySessionReply()?.catch(() => undefined),
      earlyReadsAnswered(earlyReadWait),
    ]);
    applyLanguage(preference);
    const root = document.getElementById('root');
    if (!root) throw new Error('missing root element');
    createRoot(root).render(
      <StrictMode>
        <StartupBoundary>
          <ReadySignal>
            <Application />
          </ReadySignal>
        </StartupBoundary>
      </StrictMode>,
    );
  } catch {
    showStartupError();
    markUIReady();
  }
}
