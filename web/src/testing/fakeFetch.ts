// A scripted stand-in for fetch: each route answers with a function of the request, so a test can
// change the control service's answers as time goes on.
import { vi } from 'vitest';

export type Route = (request: { url: string; init: RequestInit; headers: Headers }) => Response | Promise<Response>;

export function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } });
}

export function apiError(status: number, code: string, message: string): Response {
  return json(status, { schema_version: 1, error: { code, message } });
}

export function installFetch(routes: Record<string, Route>) {
  const calls: Array<{ method: string; url: string; headers: Headers; body: unknown }> = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    const method = init.method ?? 'GET';
    const headers = new Headers(init.headers);
    calls.push({ method, url, headers, body: init.body });
    if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    const route = routes[`${method} ${url}`] ?? routes[url];
    if (!route) throw new TypeError(`no route for ${method} ${url}`);
    return route({ url, init, headers });
  });
  vi.stubGlobal('fetch', fetchMock);
  return { calls, fetchMock };
}
