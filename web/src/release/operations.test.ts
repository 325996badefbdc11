import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiError, installFetch, json, type Route } from '../testing/fakeFetch';

type Ops = typeof import('./operations');
type Api = typeof import('./api');
let ops: Ops;
let client: Api;

const t0 = Date.parse('2026-03-01T10:00:00Z');
const iso = (ms: number) => new Date(ms).toISOString();

beforeEach(async () => {
  vi.useFakeTimers({ now: t0 });
  vi.resetModules();
  ops = await import('./operations');
  client = await import('./api');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const running = (id: string, updated: number, extra: Record<string, unknown> = {}) => ({
  id, kind: 'start', state: 'running' as const, phase: 'starting_mihomo', created_at: iso(t0), updated_at: iso(updated), ...extra,
});
const one = (id: string) => ops.operationsSnapshot().find((o) => o.id === id);

describe('mergeOperation', () => {
  it('never lets a finished operation run again and drops older running records', () => {
    ops.mergeOperation(running('a', t0 + 2000));
    ops.mergeOperation(running('a', t0 + 1000, { phase: 'older' }));
    expect(one('a')?.phase).toBe('starting_mihomo');
    ops.mergeOperation({ id: 'a', state: 'succeeded', updated_at: iso(t0 + 3000) });
    ops.mergeOperation(running('a', t0 + 9000));
    expect(one('a')?.state).toBe('succeeded');
  });

  it('stamps the finish time when the record has none', () => {
    ops.mergeOperation(running('a', t0));
    vi.setSystemTime(t0 + 7000);
    ops.mergeOperation({ id: 'a', kind: 'start', state: 'failed', error: 'boom' });
    expect(one('a')).toMatchObject({ state: 'failed', error: 'boom', updated_at: iso(t0 + 7000), connection: 'connected', phase: 'starting_mihomo' });
  });

  it('keeps the 20 newest and forgets the notices of dropped records', () => {
    for (let i = 1; i <= 21; i++) ops.mergeOperation(running(`op${i}`, t0));
    expect(ops.noticeOnce('op2', 'x')).toBe(true);
    const list = ops.operationsSnapshot();
    expect(list).toHaveLength(20);
    expect(list[0].id).toBe('op2');
    expect(list[19].id).toBe('op21');
    expect(ops.noticeOnce('op1', 'x')).toBe(false);
    expect(ops.noticeOnce('op2', 'x')).toBe(false);
    ops.mergeOperation(running('op22', t0));
    expect(ops.noticeOnce('op2', 'x')).toBe(false);
    expect(ops.noticeOnce('op3', 'x')).toBe(true);
  });

  it('calls listeners on every change and keeps dismissed records', () => {
    const listener = vi.fn();
    const stop = ops.subscribeOperations(listener);
    ops.mergeOperation(running('a', t0));
    ops.dismissOperation('a');
    ops.setOperationConnection('a', 'reconnecting');
    expect(listener).toHaveBeenCalledTimes(3);
    expect(one('a')).toMatchObject({ dismissed: true, connection: 'reconnecting' });
    ops.mergeOperation({ id: 'a', state: 'succeeded' });
    ops.setOperationConnection('a', 'unknown');
    expect(one('a')).toMatchObject({ connection: 'connected', dismissed: true });
    stop();
    ops.clearOperations();
    expect(listener).toHaveBeenCalledTimes(4);
  });
});

// The control service as the tracker sees it: operation records by id, changed by the test.
function service(extra: Record<string, Route> = {}) {
  const records = new Map<string, Record<string, unknown>>();
  const routes: Record<string, Route> = {
    ...extra,
  };
  const fake = installFetch(new Proxy(routes, {
    get(target, key: string) {
      if (key in target) return target[key];
      const match = /^GET \/api\/v1\/operations\/(.+)$/.exec(key);
      if (!match) return undefined;
      return () => {
        const record = records.get(decodeURIComponent(match[1]));
        return record ? json(200, record) : apiError(404, 'operation_not_found', 'operation not found');
      };
    },
  }));
  return { records, ...fake };
}

describe('trackOperation and waitForOperation', () => {
  it('follows a gateway action to success through its operation record', async () => {
    const svc = service({
      'POST /api/v1/gateway/start': ({ headers }) => {
        const id = headers.get('Idempotency-Key')!;
        const record = { id, kind: 'start', state: 'running', phase: 'waiting_helper', created_at: iso(Date.now()), updated_at: iso(Date.now()) };
        svc.records.set(id, record);
        return json(202, record);
      },
    });
    const reply = (await client.api.gateway('start')) as { id: string };
    expect(reply.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(one(reply.id)).toMatchObject({ state: 'running', phase: 'waiting_helper', connection: 'connected' });
    const waited = ops.waitForOperation(reply.id);
    expect(ops.waitForOperation(reply.id)).toBe(waited);
    svc.records.set(reply.id, { ...svc.records.get(reply.id), phase: 'starting_dns', updated_at: iso(Date.now() + 1) });
    await vi.advanceTimersByTimeAsync(600);
    expect(one(reply.id)?.phase).toBe('starting_dns');
    svc.records.set(reply.id, { ...svc.records.get(reply.id), state: 'succeeded', updated_at: iso(Date.now() + 2) });
    await vi.advanceTimersByTimeAsync(600);
    await expect(waited).resolves.toMatchObject({ state: 'succeeded' });
  });

  it.each([
    ['1 s after submission stays connected', 1000, 'connected'],
    ['4 s after submission is reconnecting', 4000, 'reconnecting'],
  ])('a 404 of the operation %s', async (_name, when, connection) => {
    let release!: (r: Response) => void;
    service({ 'POST /api/v1/device-policy': () => new Promise<Response>((r) => (release = r)) });
    const pending = ops.trackOperation('save-device-policy', '/api/v1/device-policy', { method: 'POST' }, false);
    const id = ops.operationsSnapshot()[0].id;
    await vi.advanceTimersByTimeAsync(when);
    expect(one(id)?.connection).toBe(connection);
    release(json(200, {}));
    await pending;
  });

  it('reads the record only once the service has answered, so no read finds it missing', async () => {
    let answer!: () => void;
    const svc = service({
      'POST /api/v1/gateway/start': ({ headers }) => new Promise<Response>((resolve) => {
        answer = () => {
          const id = headers.get('Idempotency-Key')!;
          const record = { id, kind: 'start', state: 'running', phase: 'waiting_helper', created_at: iso(Date.now()), updated_at: iso(Date.now()) };
          svc.records.set(id, record);
          resolve(json(202, record));
        };
      }),
    });
    const reads = () => svc.calls.filter((c) => c.method === 'GET' && c.url.includes('/operations/'));
    const pending = client.api.gateway('start');
    await vi.advanceTimersByTimeAsync(1500);
    expect(reads()).toEqual([]);
    answer();
    const { id } = (await pending) as { id: string };
    svc.records.set(id, { ...svc.records.get(id), state: 'succeeded', updated_at: iso(Date.now() + 1) });
    await vi.advanceTimersByTimeAsync(1000);
    expect(reads().length).toBeGreaterThan(0);
    expect(one(id)).toMatchObject({ state: 'succeeded', connection: 'connected' });
  });

  it('marks a non-idempotent save succeeded at once on a 2xx reply', async () => {
    service({ 'PUT /api/v1/device-policy': () => json(200, { revision: 'r2' }) });
    await client.api.saveDevicePolicy({ devices: [] }, 'r1');
    const op = ops.operationsSnapshot()[0];
    expect(op).toMatchObject({ kind: 'save-device-policy', state: 'succeeded' });
  });

  it.each<[string, () => Response | Promise<Response>, 'failed' | 'unknown']>([
    ['a refusal of the control service fails', () => apiError(409, 'operation_in_progress', 'another gateway operation is running'), 'failed'],
    ['a network failure is unknown', () => Promise.reject(new TypeError('Failed to fetch')), 'unknown'],
    ['a 504 from a proxy without an API body is unknown', () => new Response('upstream timed out', { status: 504 }), 'unknown'],
    ['a 502 without an API body is unknown', () => new Response('', { status: 502, statusText: 'Bad Gateway' }), 'unknown'],
    ['the desktop service being unavailable is unknown', () => apiError(503, 'desktop_service_unavailable', 'control service unavailable'), 'unknown'],
    ['a 503 that is the control service\'s own answer fails', () => apiError(503, 'helper_unavailable', 'helper is not reachable'), 'failed'],
  ])('%s', async (_name, reply, outcome) => {
    service({ 'POST /api/v1/gateway/stop': reply });
    const error = await client.api.gateway('stop').catch((e: unknown) => e);
    const op = ops.operationsSnapshot()[0];
    if (outcome === 'failed') {
      expect(error).toBeInstanceOf(client.ApiError);
      expect(op).toMatchObject({ state: 'failed', error: (error as Error).message });
    } else {
      expect(error).toBeInstanceOf(ops.OperationStatusUnknownError);
      expect((error as Error).message).toBe(ops.unknownOutcomeMessage);
      expect(op).toMatchObject({ state: 'running', connection: 'unknown' });
      expect(op.error).toBeUndefined();
    }
  });

  it('a lost answer is resolved later by the resync poller', async () => {
    const svc = service({
      'POST /api/v1/gateway/reload': () => Promise.reject(new TypeError('network timeout')),
      'GET /api/v1/operations': () => json(200, { operations: [...svc.records.values()] }),
    });
    await client.api.gateway('reload').catch(() => undefined);
    const id = ops.operationsSnapshot()[0].id;
    expect(one(id)?.connection).toBe('unknown');
    svc.records.set(id, { id, kind: 'reload', state: 'succeeded', created_at: iso(t0), updated_at: iso(t0 + 5000) });
    svc.records.set('elsewhere-done', { id: 'elsewhere-done', kind: 'stop', state: 'succeeded', updated_at: iso(t0) });
    svc.records.set('elsewhere-running', { id: 'elsewhere-running', kind: 'stop', state: 'running', created_at: iso(t0), updated_at: iso(t0) });
    const stop = ops.resyncOperations();
    await vi.advanceTimersByTimeAsync(10);
    stop();
    expect(one(id)).toMatchObject({ state: 'succeeded', connection: 'connected' });
    expect(one('elsewhere-done')).toBeUndefined();
    expect(one('elsewhere-running')).toMatchObject({ state: 'running' });
  });

  it('resync marks a running operation older than the wait limit unknown', async () => {
    vi.setSystemTime(t0 + 200_000);
    service({ 'GET /api/v1/operations': () => json(200, { operations: [running('old', t0)] }) });
    const stop = ops.resyncOperations();
    await vi.advanceTimersByTimeAsync(10);
    stop();
    expect(one('old')?.connection).toBe('unknown');
  });

  it('ignores a stale running read after the local success', async () => {
    let calls = 0;
    service({
      'GET /api/v1/operations/x': () => {
        calls += 1;
        return json(200, running('x', t0 + 10));
      },
    });
    ops.mergeOperation(running('x', t0));
    const waited = ops.waitForOperation('x');
    ops.mergeOperation({ id: 'x', state: 'succeeded', updated_at: iso(t0 + 20) });
    await vi.advanceTimersByTimeAsync(600);
    await expect(waited).resolves.toMatchObject({ state: 'succeeded' });
    expect(calls).toBe(1);
  });

  // The progress card shows an outcome the moment it reaches the list; the page that waits must
  // learn it in that same moment, or the card's "finished" stands beside the page's own notice.
  it.each(['succeeded', 'failed'] as const)('learns an outcome %s that reached the list another way at once, before its next read', async (state) => {
    let reads = 0;
    service({
      'GET /api/v1/operations/z': () => {
        reads += 1;
        return json(200, running('z', t0));
      },
    });
    ops.mergeOperation(running('z', t0));
    let settled = '';
    ops.waitForOperation('z').then(() => (settled = 'succeeded'), () => (settled = 'failed'));
    await vi.advanceTimersByTimeAsync(10);
    expect(reads).toBe(1);
    ops.mergeOperation({ id: 'z', state, updated_at: iso(t0 + 20) });
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(state);
    expect(reads).toBe(1);
  });

  it('gives up after the limit as unknown, and a failed record fails the wait', async () => {
    service({ 'GET /api/v1/operations/slow': () => json(200, running('slow', Date.now())) });
    ops.mergeOperation(running('slow', t0));
    const waited = ops.waitForOperation('slow', 2000).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(2500);
    expect(await waited).toBeInstanceOf(ops.OperationStatusUnknownError);
    expect(one('slow')?.connection).toBe('unknown');

    ops.mergeOperation({ id: 'slow', state: 'failed', error: '' });
    const failed = await ops.waitForOperation('slow').catch((e: unknown) => e);
    expect(failed).toMatchObject({ status: 409, code: 'operation_failed', message: 'start failed' });
  });

  it('a 401 while waiting marks the outcome unknown and stops', async () => {
    service({ 'GET /api/v1/operations/y': () => apiError(401, 'authentication_required', 'authentication required') });
    ops.mergeOperation(running('y', t0));
    const error = await ops.waitForOperation('y').catch((e: unknown) => e);
    expect(error).toMatchObject({ status: 401 });
    expect(one('y')?.connection).toBe('unknown');
  });
});

describe('newOperationId without randomUUID', () => {
  it('builds a version-4 UUID from random bytes', () => {
    vi.stubGlobal('crypto', { getRandomValues: (a: Uint8Array) => a.fill(0xff) });
    expect(ops.newOperationId()).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff');
  });
});
