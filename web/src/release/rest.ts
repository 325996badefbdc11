// The control API's transport: one request function with the GUI's error rules, in a browser (session
// cookie and its proof) and in the desktop (desktop header, answered by the desktop's proxy), and the
// operation records it reads. It knows no page and no tracker, so every module can stand on it.
import { desktopHeaders } from '../desktop';
import { takeEarlyRead } from '../earlyReads';
import { sessionProofHeaders } from '../sessionProof';
import { translate } from '../i18n';

export type OperationState = 'running' | 'succeeded' | 'failed';

export interface Operation {
  schema_version?: number;
  id: string;
  kind: string;
  state: OperationState;
  phase?: string;
  created_at?: string;
  updated_at?: string;
  phase_started_at?: string;
  error?: string;
  notices?: string[];
}

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  // True when the reply carried the control API's own error body. A gateway or proxy in between
  // (502/503/504 without it) says nothing about what the control service did.
  readonly fromService: boolean;

  constructor(status: number, code: string, message: string, fromService = true) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.fromService = fromService;
  }
}

export const authenticationRequiredEvent = 'nimbrel:authentication-required';
const reconnectingMessage = '正在重新连接后台服务，当前页面已保留。连接恢复后，请重新执行未完成的操作。';

// An answer that does not tell whether the control service carried out the request.
export function isUncertainFailure(error: unknown): boolean {
  if (!(error instanceof ApiError)) return true;
  if (error.code === 'desktop_service_unavailable') return true;
  return !error.fromService && (error.status === 502 || error.status === 503 || error.status === 504);
}

export async function apiRequest(url: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers({ ...desktopHeaders(), ...sessionProofHeaders() });
  if (!(init.body instanceof FormData)) headers.set('Content-Type', 'application/json');
  new Headers(init.headers).forEach((value, name) => headers.set(name, value));
  // The page's entry may have asked this read already (the main window's first reads).
  const early = (init.method ?? 'GET') === 'GET' ? takeEarlyRead(url) : undefined;
  const reply = await (early ?? fetch(url, { ...init, credentials: 'same-origin', headers }));
  if (reply.ok) return reply;
  if (reply.status === 401) window.dispatchEvent(new Event(authenticationRequiredEvent));
  let body: { error?: { code?: unknown; message?: unknown } } | undefined;
  try {
    body = (await reply.json()) as typeof body;
  } catch {
    body = undefined;
  }
  const code = typeof body?.error?.code === 'string' && body.error.code ? body.error.code : '';
  const serverMessage = typeof body?.error?.message === 'string' ? body.error.message : '';
  const message = code === 'desktop_service_unavailable'
    ? translate(reconnectingMessage)
    : serverMessage || reply.statusText || `HTTP ${reply.status}`;
  throw new ApiError(reply.status, code || 'request_failed', message, code !== '');
}

export async function requestJSON<T = unknown>(url: string, init: RequestInit = {}): Promise<T> {
  const reply = await apiRequest(url, init);
  return (await reply.json()) as T;
}

const enc = encodeURIComponent;

export const fetchOperation = (id: string) =>
  requestJSON<Operation>(`/api/v1/operations/${enc(id)}`, { signal: AbortSignal.timeout(5000) });
export const fetchOperations = () =>
  requestJSON<{ operations: Operation[] }>('/api/v1/operations', { signal: AbortSignal.timeout(5000) });
