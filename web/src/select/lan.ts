// The LAN access client and the texts of its errors, shared by the LAN sign-in page and the
// settings window's LAN section.
import { translate } from '../i18n';
import { ApiError, requestJSON } from '../release/api';
import { storeSessionProof } from '../sessionProof';
import { arrivedSessionReply, grantsSession, sessionReply, signInFetch, type SignInReply } from '../signIn';

export type AccessMode = 'local' | 'lan';
export interface AccessSession {
  mode: AccessMode;
  authenticated?: boolean;
  local_client?: boolean;
  session_proof?: string;
}

let access: AccessSession = { mode: 'local' };
export const accessMode = (): AccessSession => access;
export function setAccessMode(session: AccessSession): void {
  access = session;
}
export const isRemoteLanBrowser = () => access.mode === 'lan' && !access.local_client;

const lanErrors: Record<string, string> = {
  configuration_invalid: '局域网管理配置无法读取，请在本机重新设置。',
  address_unavailable: '原局域网地址已不可用，请重新选择地址并保存。',
  lan_address_unavailable: '请选择当前接口上可用的局域网 IPv4 地址。',
  listen_failed: '无法监听管理端口，请检查端口占用或更换端口。',
  lan_unavailable: '局域网管理暂不可用，请在 Mac 上检查设置。',
  password_required: '请先设置管理密码。',
  password_invalid: '密码需要 12–128 个字符，支持空格和长密码。',
  password_incorrect: '管理密码不正确。',
  authentication_required: '登录已过期，请重新输入管理密码。',
  login_limited: '尝试次数过多，请稍后再试。',
  revision_conflict: '设置已在其他窗口修改，请刷新后重试。',
  lan_save_failed: '无法保存局域网管理设置，请重试。',
};

export function lanErrorText(error: unknown): string {
  const code = typeof error === 'string' ? error : error instanceof ApiError ? error.code : undefined;
  const text = code && Object.hasOwn(lanErrors, code) ? lanErrors[code] : '无法连接管理服务，请检查连接后重试。';
  return translate(text);
}

export const lanPasswordInputLimit = 512;
export function isValidLanPassword(password: string): boolean {
  const length = [...password].length;
  return length >= 12 && length <= 128;
}

async function signInCall<T>(path: string, init: RequestInit = {}): Promise<T> {
  return signInAnswer<T>(await signInFetch(path, init));
}

function signInAnswer<T>({ ok, status, body }: SignInReply): T {
  if (!ok) {
    const error = (body as { error?: { code?: unknown; message?: unknown } } | undefined)?.error;
    throw new ApiError(status, typeof error?.code === 'string' ? error.code : '', typeof error?.message === 'string' ? error.message : '');
  }
  return body as T;
}

// The session a browser tab can start from at once: the answer its entry asked for early, when it
// has already arrived and grants a session. Any other answer is left for lanClient.session.
export function takeArrivedSession(): AccessSession | undefined {
  const reply = arrivedSessionReply();
  if (!reply || !grantsSession(reply)) return undefined;
  void sessionReply();
  return reply.body as AccessSession;
}

export interface LanAccessSettings {
  enabled: boolean;
  interface: string;
  ipv4: string;
  prefix_len: number;
  port: number;
}

const quoted = (revision: string) => `"${revision}"`;

export const lanClient = {
  settings: () => requestJSON<Record<string, unknown>>('/api/v1/lan-access'),
  save: (settings: LanAccessSettings, revision: string, password?: string) =>
    requestJSON<Record<string, unknown>>('/api/v1/lan-access', {
      method: 'PUT',
      headers: { 'If-Match': quoted(revision) },
      body: JSON.stringify(password ? { ...settings, password } : settings),
    }),
  resetPassword: (password: string, revision: string) =>
    requestJSON<Record<string, unknown>>('/api/v1/lan-access/password', {
      method: 'POST',
      headers: { 'If-Match': quoted(revision) },
      body: JSON.stringify({ password }),
    }),
  changePassword: (oldPassword: string, password: string) =>
    requestJSON<Record<string, unknown>>('/api/v1/auth/password', {
      method: 'POST',
      body: JSON.stringify({ old_password: oldPassword, password }),
    }),
  session: async () => signInAnswer<AccessSession>(await sessionReply()),
  // The login's answer is the one place the session's proof is handed over; it stays in this
  // origin's storage, not in the answer the pages keep.
  login: async (password: string) => {
    const { session_proof: proof, ...session } = await signInCall<AccessSession>('/auth/login', { method: 'POST', body: JSON.stringify({ password }) });
    storeSessionProof(proof ?? '');
    return session;
  },
  logout: async () => {
    try {
      return await signInCall<unknown>('/auth/logout', { method: 'POST', body: '{}' });
    } finally {
      storeSessionProof('');
    }
  },
};
