// Page activity, pollers and the events stream. A window that is hidden (a background tab, or a
// desktop window the user closed) must not keep polling the control service.
import { isDesktop } from './desktop';
import { stateEventsURL, takeEarlyEvents } from './earlyReads';

declare global {
  interface Window {
    __nimbrelWindowVisible?: boolean;
  }
}

export function isPageActive(): boolean {
  return !document.hidden && window.__nimbrelWindowVisible !== false;
}

// Runs `task` at once (when `immediate`), then every `interval` ms, and again whenever the page
// becomes active or the desktop asks for a refresh. A run never starts while the previous one is in
// progress: the tick is skipped, not queued.
export function pollWhileActive(task: () => unknown, interval: number, immediate = true): () => void {
  let stopped = false;
  let running = false;
  const run = () => {
    if (stopped || running || !isPageActive()) return;
    running = true;
    let result: Promise<unknown>;
    try {
      result = Promise.resolve(task());
    } catch {
      result = Promise.resolve();
    }
    result.catch(() => undefined).finally(() => {
      running = false;
    });
  };
  const timer = window.setInterval(run, interval);
  document.addEventListener('visibilitychange', run);
  window.addEventListener('nimbrel:refresh', run);
  if (immediate) run();
  return () => {
    stopped = true;
    window.clearInterval(timer);
    document.removeEventListener('visibilitychange', run);
    window.removeEventListener('nimbrel:refresh', run);
  };
}

const firstRetryDelay = 1000;
const lastRetryDelay = 30000;

// Calls `onState` for every "state" event of the control service. In a browser the event source
// reconnects by itself; the desktop's stream ends on every hiccup of its proxy, so it is reopened
// here with a growing wait.
export function subscribeStateEvents(onState: () => void): () => void {
  if (typeof window.EventSource !== 'function') return () => undefined;
  const desktop = isDesktop();
  const url = stateEventsURL();
  let stopped = false;
  let source: EventSource | null = null;
  let retry: number | undefined;
  let delay = firstRetryDelay;

  const cancelRetry = () => {
    if (retry !== undefined) window.clearTimeout(retry);
    retry = undefined;
  };
  const connect = () => {
    if (stopped || source || !isPageActive()) return;
    // The stream the page's entry opened with the first overview read: that read stands for the
    // stream's first state event, which would only ask for the same overview again.
    const early = takeEarlyEvents(url);
    const opened = early?.source ?? new EventSource(url);
    let covered = early?.covered ?? false;
    source = opened;
    opened.addEventListener('state', () => {
      if (covered) {
        covered = false;
        return;
      }
      if (source === opened) onState();
    });
    if (!desktop) return;
    opened.addEventListener('open', () => {
      if (source === opened) delay = firstRetryDelay;
    });
    opened.addEventListener('error', () => {
      if (source !== opened) return;
      opened.close();
      source = null;
      cancelRetry();
      retry = window.setTimeout(() => {
        retry = undefined;
        connect();
      }, delay);
      delay = Math.min(delay * 2, lastRetryDelay);
    });
  };
  const onVisibility = () => {
    cancelRetry();
    if (isPageActive()) {
      if (!source) {
        delay = firstRetryDelay;
        connect();
      }
    } else if (source) {
      source.close();
      source = null;
    }
  };
  document.addEventListener('visibilitychange', onVisibility);
  connect();
  return () => {
    stopped = true;
    cancelRetry();
    document.removeEventListener('visibilitychange', onVisibility);
    source?.close();
    source = null;
  };
}
