import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyLanguage, loadLanguageTable, resetLanguageStateForTest } from '../i18n';
import { apiError, installFetch, json } from '../testing/fakeFetch';
import { api, apiRequest, ApiError, authenticationRequiredEvent, readPolicyWorkspaceStream } from './api';

beforeEach(() => {
  resetLanguageStateForTest();
  applyLanguage('zh-Hans');
  document.head.innerHTML = '';
});
afterEach(() => vi.unstubAllGlobals());

describe('apiRequest', () => {
  it('sends JSON and the desktop header, with the caller\'s headers last', async () => {
    document.head.innerHTML = '<meta name="nimbrel-desktop-session" content="s3cret">';
    const { calls } = installFetch({ 'PUT /api/v1/custom-dns': () => json(200, {}) });
    await api.saveCustomDNS({ servers: [] }, 'abc');
    expect(calls[0].headers.get('X-Nimbrel-Desktop')).toBe('s3cret');
    expect(calls[0].headers.get('Content-Type')).toBe('application/json');
    expect(calls[0].headers.get('If-Match')).toBe('"abc"');
  });

  it('leaves the content type of multipart bodies to the browser', async () => {
    const { calls } = installFetch({ 'POST /api/v1/sources': () => json(201, {}) });
    await api.importFile(new File(['mixed-port: 1'], 'home.yaml'));
    expect(calls[0].headers.has('Content-Type')).toBe(false);
    const form = calls[0].body as FormData;
    expect([form.get('name'), form.get('kind')]).toEqual(['home.yaml', 'mihomo_profile']);
  });

  it.each([
    ['the server\'s message', apiError(409, 'revision_conflict', 'config changed'), 409, 'revision_conflict', 'config changed'],
    ['the status text without a body', new Response('oops', { status: 500, statusText: 'Internal Server Error' }), 500, 'request_failed', 'Internal Server Error'],
    ['a code without a message', json(400, { error: { code: 'invalid_request' } }, {}), 400, 'invalid_request', ''],
  ])('fails with %s', async (_name, reply, status, code, message) => {
    installFetch({ '/api/v1/overview': () => reply });
    const error = await api.overview().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status, code });
    if (message) expect((error as Error).message).toBe(message);
    else expect((error as Error).message).not.toBe('');
  });

  it('replaces the desktop proxy\'s unavailable answer by the reconnecting text, translated', async () => {
    await loadLanguageTable('en');
    applyLanguage('en');
    installFetch({ '/api/v1/overview': () => apiError(503, 'desktop_service_unavailable', 'dial tcp 127.0.0.1:61767: connection refused') });
    await expect(api.overview()).rejects.toMatchObject({
      code: 'desktop_service_unavailable',
      message: 'Reconnecting to the background service; this page is kept. Once the connection is back, repeat any action that did not finish.',
    });
  });

  it('announces a 401 and still fails', async () => {
    const seen = vi.fn();
    window.addEventListener(authenticationRequiredEvent, seen);
    installFetch({ '/api/v1/overview': () => apiError(401, 'authentication_required', 'authentication required') });
    await expect(apiRequest('/api/v1/overview')).rejects.toMatchObject({ status: 401 });
    window.removeEventListener(authenticationRequiredEvent, seen);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('lets a network failure through as the browser\'s error', async () => {
    installFetch({ '/api/v1/overview': () => Promise.reject(new TypeError('Failed to fetch')) });
    const error = await api.overview().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(TypeError);
  });

  it('encodes path values except the raw source id rows', async () => {
    const { calls } = installFetch({
      'POST /api/v1/devices/a%2Fb%20c/selectors/exit%231': () => json(200, {}),
      'POST /api/v1/sources/src-1/refresh': () => json(200, {}),
    });
    await api.selectDevicePolicy('a/b c', 'exit#1', 'HK');
    await api.refreshSource('src-1');
    expect(calls.map((c) => c.body)).toEqual(['{"policy":"HK"}', undefined]);
  });
});

function streamOf(...chunks: string[]): Response {
  const encoder = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const c of chunks) controller.enqueue(encoder.encode(c));
      controller.close();
    },
  });
  return new Response(body, { headers: { 'Content-Type': 'text/event-stream' } });
}

describe('policy workspace stream', () => {
  it('delivers results and returns the completed workspace, across chunk and CRLF boundaries', async () => {
    const results: unknown[] = [];
    const workspace = await readPolicyWorkspaceStream(
      streamOf(': hello\r\n\r\n', 'data: {"type":"result","result":{"name":"A"}}\r', '\n\r\ndata:{"type":"result",\ndata: "result":{"name":"B"}}\n\n', 'event: x\ndata: {"type":"complete","workspace":{"revision":"r"}}\n\n'),
      (r) => results.push(r),
    );
    expect(results).toEqual([{ name: 'A' }, { name: 'B' }]);
    expect(workspace).toEqual({ revision: 'r' });
  });

  it.each([
    ['ends without complete', streamOf('data: {"type":"result","result":1}\n\n', 'data: {"type":"result","result":2}\n\n'), '节点检测连接已中断，请重试。', [1, 2]],
    ['reports an error event', streamOf('data: {"type":"result","result":1}\n\ndata: {"type":"error","error":"core stopped"}\n\n'), 'core stopped', [1]],
    ['reports an error event without text', streamOf('data: {"type":"error"}\n\n'), '节点检测连接已中断，请重试。', []],
  ])('fails when the stream %s', async (_name, reply, message, delivered) => {
    const results: unknown[] = [];
    await expect(readPolicyWorkspaceStream(reply, (r) => results.push(r))).rejects.toThrow(message);
    expect(results).toEqual(delivered);
  });

  it('reads a JSON reply when the server does not stream', async () => {
    installFetch({ 'POST /api/v1/policy-workspace': () => json(200, { revision: 'plain' }) });
    await expect(api.policyWorkspace({}, { onResult: () => undefined })).resolves.toEqual({ revision: 'plain' });
  });
});
