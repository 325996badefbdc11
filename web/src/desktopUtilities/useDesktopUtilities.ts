// Desktop utilities of the settings and tray windows (login item, updates, uninstall). The bridge
// actions behind them belong to the desktop application; this hook is their one place.
import { useCallback, useEffect, useRef, useState } from 'react';
import { pollWhileActive } from '../activity';
import { callDesktop, isDesktop } from '../desktop';
import { translate } from '../i18n';

export interface LoginState {
  state?: string;
  sequence?: number;
  failed?: boolean;
  error?: string;
}
export interface UpdateState {
  current?: string;
  version?: string;
  url?: string;
  checking?: boolean;
  checked?: boolean;
  failed?: boolean;
  sequence?: number;
}
export interface UtilitiesState {
  login: LoginState;
  update: UpdateState;
  uninstall: string;
}

const asObject = (value: unknown): Record<string, unknown> | null =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
const sequenceOf = (part: { sequence?: number } | undefined) => (typeof part?.sequence === 'number' ? part.sequence : 0);
// A part replaces the held one unless it is older.
const newer = <T extends { sequence?: number }>(held: T | undefined, next: T | undefined): T | undefined =>
  next && (!held || sequenceOf(next) >= sequenceOf(held)) ? next : held;

// The state after a "utilities" reply. The first state needs both the login and the update part.
export function mergeUtilities(held: UtilitiesState | null, reply: unknown): UtilitiesState | null {
  const r = asObject(reply);
  if (!r) return held;
  const login = (asObject(r.login) ?? undefined) as LoginState | undefined;
  const update = (asObject(r.update) ?? undefined) as UpdateState | undefined;
  const uninstall = typeof r.uninstall === 'string' ? r.uninstall : undefined;
  if (!held) return login && update ? { login, update, uninstall: uninstall ?? '' } : null;
  return {
    login: newer(held.login, login) ?? held.login,
    update: newer(held.update, update) ?? held.update,
    uninstall: uninstall ?? held.uninstall,
  };
}

export const loginEnabled = (login: LoginState | undefined) => login?.state === 'enabled' || login?.state === 'approval';
export const newerVersionKnown = (update: UpdateState | undefined) =>
  Boolean(update?.version && update.url && update.version !== update.current);

export interface LoginHint {
  text: string;
  settings: boolean;
}
export function loginHint(login: LoginState | undefined): LoginHint | null {
  if (!login) return null;
  if (login.failed) {
    const text = translate('登录项未能更新，已保留 macOS 的实际状态。');
    return { text: login.error ? `${text} ${login.error}` : text, settings: true };
  }
  if (login.state === 'approval') return { text: translate('等待 macOS 批准登录项。'), settings: true };
  if (login.state === 'not_found') {
    return { text: translate('macOS 未找到当前版本的登录项。开启“登录时显示”可重新注册。'), settings: true };
  }
  if (login.state === 'unavailable') return { text: translate('当前 App 无法管理登录项。请从已安装的应用中设置。'), settings: false };
  return null;
}

// Why "卸载 Nimbrel…" is or is not offered; the settings window and the more-actions window say the
// same. `allowed`: the menu status lets the uninstall run.
export function uninstallHint(state: string, allowed: boolean): string {
  if (state === 'preview') return translate('开发预览版不会卸载已安装的 Nimbrel。');
  if (state === 'missing') return translate('未找到已安装的 Nimbrel，无需卸载。');
  if (state === 'available' && allowed) return translate('卸载前可以选择保留配置与数据。');
  return translate('请先在网络设置中停止网关，再卸载 Nimbrel。');
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface DesktopUtilities {
  available: boolean;
  state: UtilitiesState | null;
  busy: boolean;
  checking: boolean;
  error: string;
  check: () => Promise<void>;
  changeLogin: (enabled: boolean) => Promise<void>;
  uninstall: () => Promise<void>;
  openLink: (action: string, body?: unknown) => Promise<void>;
  call: <T>(action: string, body?: unknown) => Promise<T>;
}

export function useDesktopUtilities(): DesktopUtilities {
  const available = isDesktop();
  const [state, setState] = useState<UtilitiesState | null>(null);
  const [busy, setBusy] = useState(false);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState('');
  const running = useRef(false);
  const mounted = useRef(true);

  const merge = useCallback((reply: unknown) => setState((held) => mergeUtilities(held, reply)), []);

  useEffect(() => {
    mounted.current = true;
    if (!available) return undefined;
    const stop = pollWhileActive(async () => {
      try {
        const reply = await callDesktop('utilities');
        if (mounted.current) merge(reply);
      } catch {
        // The next tick tries again; the held state stays meanwhile.
      }
    }, 1000);
    return () => {
      mounted.current = false;
      stop();
    };
  }, [available, merge]);

  const check = useCallback(async () => {
    setChecking(true);
    setError('');
    try {
      const update = await callDesktop<UpdateState>('check-updates');
      if (mounted.current) merge({ update });
    } catch {
      if (mounted.current) setError(translate('无法检查更新，请稍后重试。'));
    } finally {
      if (mounted.current) setChecking(false);
    }
  }, [merge]);

  // The login item and the uninstall change the system: one at a time, a second call is ignored.
  const exclusive = useCallback(async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError('');
    try {
      await work();
    } catch (e) {
      if (mounted.current) setError(messageOf(e));
    } finally {
      running.current = false;
      if (mounted.current) setBusy(false);
    }
  }, []);

  const changeLogin = useCallback(
    (enabled: boolean) =>
      exclusive(async () => {
        const login = await callDesktop<LoginState>('login-item', { enabled });
        if (mounted.current) merge({ login });
      }),
    [exclusive, merge],
  );

  const uninstall = useCallback(
    () =>
      exclusive(async () => {
        await callDesktop('uninstall');
        const reply = await callDesktop('utilities');
        if (mounted.current) merge(reply);
      }),
    [exclusive, merge],
  );

  const openLink = useCallback(async (action: string, body: unknown = {}) => {
    try {
      await callDesktop(action, body);
    } catch {
      if (mounted.current) setError(translate('桌面操作未完成，请重试。'));
    }
  }, []);

  const call = useCallback(<T,>(action: string, body?: unknown) => callDesktop<T>(action, body), []);

  return { available, state, busy, checking, error, check, changeLogin, uninstall, openLink, call };
}
