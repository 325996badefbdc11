// The bridge between the page and the desktop application that hosts it. Only the desktop's request
// server puts the session secret into the page, so its presence is what makes this desktop mode.
import { translate } from './i18n';

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, { postMessage(body: unknown): void } | undefined> };
  }
}

export function desktopSecret(): string {
  const meta = document.querySelector('meta[name="nimbrel-desktop-session"]');
  return meta?.getAttribute('content') ?? '';
}

export function isDesktop(): boolean {
  return desktopSecret() !== '';
}

export function desktopHeaders(): Record<string, string> {
  const secret = desktopSecret();
  return secret ? { 'X-Nimbrel-Desktop': secret } : {};
}

const bridgeMessages: Record<string, string> = {
  desktop_browser_failed: '无法在浏览器中打开。请确认后台服务可用后重试。',
  desktop_exit_unsafe: '请先在网络设置中停止网关并完成恢复。',
  desktop_uninstall_unsafe: '请先在网络设置中停止网关，再卸载 Nimbrel。',
  desktop_uninstall_unavailable: '当前 App 无法卸载已安装的 Nimbrel。',
  desktop_uninstall_login: '无法关闭登录项。请在系统设置中关闭后重试卸载。',
  desktop_uninstall_restore: '卸载未完成，登录项也未能恢复。请检查系统登录项设置。',
  desktop_uninstall_failed: '卸载未完成。请重新连接后台服务并检查安装状态。',
};
const bridgeFallback = '桌面操作未完成，请重试。';

export function desktopErrorText(code: unknown): string {
  const text = typeof code === 'string' && Object.hasOwn(bridgeMessages, code) ? bridgeMessages[code] : bridgeFallback;
  return translate(text);
}

export async function callDesktop<T = unknown>(action: string, body: unknown = {}): Promise<T> {
  let reply: Response;
  try {
    reply = await fetch(`/desktop/v1/${action}`, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', ...desktopHeaders() },
      body: JSON.stringify(body),
    });
  } catch {
    throw new Error(desktopErrorText(undefined));
  }
  if (reply.ok) return (await reply.json()) as T;
  let code: unknown;
  try {
    code = ((await reply.json()) as { error?: { code?: unknown } })?.error?.code;
  } catch {
    code = undefined;
  }
  throw new Error(desktopErrorText(code));
}

export async function copyText(text: string): Promise<void> {
  if (isDesktop()) {
    await callDesktop('copy-text', { text });
    return;
  }
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // A refused clipboard permission falls back to the copy command below.
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  area.style.pointerEvents = 'none';
  document.body.appendChild(area);
  let copied = false;
  try {
    area.select();
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  } finally {
    area.remove();
  }
  if (!copied) throw new Error(translate('浏览器未允许复制路径，请使用 Finder 中显示。'));
}

// In the desktop a web link would open inside the app's own window; send it to the user's browser.
export function routeExternalLinks(onError: (message: string) => void): () => void {
  if (!isDesktop()) return () => undefined;
  const onClick = (event: MouseEvent) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const anchor = target.closest('a[href]');
    if (!(anchor instanceof HTMLAnchorElement)) return;
    let url: URL;
    try {
      url = new URL(anchor.href, window.location.href);
    } catch {
      return;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return;
    event.preventDefault();
    callDesktop('open-external', { url: url.href }).catch((error: unknown) => {
      onError(error instanceof Error ? error.message : String(error));
    });
  };
  document.addEventListener('click', onClick);
  return () => document.removeEventListener('click', onClick);
}

export function markUIReady(): void {
  document.documentElement.dataset.uiReady = 'true';
  if (isDesktop()) {
    try {
      window.webkit?.messageHandlers?.nimbrelUIReady?.postMessage('ready');
    } catch {
      // The desktop removes its placeholder on its own time-out when the message cannot be posted.
    }
  }
}
