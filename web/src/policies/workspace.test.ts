import { describe, expect, test, vi } from 'vitest';
import { healthText, healthTone, testAge } from '../devices/health';
import { deviceOfGroup, normalizeWorkspace, orderGroups, WorkspaceClient, type WorkspaceCall, type WorkspaceSnapshot } from './workspace';

const recorded = {
  mode: 'prepared',
  groups: [{ name: 'Proxy', type: 'Selector', selected: 'HK-1' }, { name: 'device/tv/default', type: 'select', selected: 'DIRECT', options: ['DIRECT', 'HK-1'] }],
  health: { test_url: 'https://probe.example/generate_204', proxies: [{ name: 'HK-1', status: 'untested' }] },
};

function client(call: WorkspaceCall) {
  const seen: Array<WorkspaceSnapshot | null> = [];
  const errors: string[] = [];
  const testing: string[][] = [];
  const c = new WorkspaceClient(call, {
    snapshot: (s) => seen.push(s),
    error: (m) => errors.push(m),
    testing: (names) => testing.push([...names]),
  });
  return { c, seen, errors, testing };
}

const deferred = <T>() => {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};

describe('workspace reply', () => {
  test('missing options read as an empty list and the health version as 1', () => {
    const w = normalizeWorkspace(recorded);
    expect(w.groups[0].options).toEqual([]);
    expect(w.health.schema_version).toBe(1);
    expect(normalizeWorkspace(null)).toEqual({ mode: '', groups: [], health: { schema_version: 1, test_url: '', proxies: [] } });
  });

  test.each([
    ['device/tv/default', 'tv'],
    ['device/tv', undefined],
    ['device//x', undefined],
    ['Proxy', undefined],
  ])('%s names device %s', (name, device) => {
    expect(deviceOfGroup(name)).toBe(device);
  });
});

describe('group order', () => {
  const group = (name: string, options: string[] = []) => ({ name, type: 'Selector', selected: '', options });
  test.each([
    [
      'the profile order GLOBAL carries, GLOBAL last',
      [group('Auto'), group('GLOBAL', ['🚀 Proxies', 'Auto', 'DIRECT']), group('🚀 Proxies')],
      ['🚀 Proxies', 'Auto', 'GLOBAL'],
    ],
    [
      'groups GLOBAL does not name keep the core order after the named ones',
      [group('B'), group('A'), group('GLOBAL', ['Main']), group('Main')],
      ['Main', 'B', 'A', 'GLOBAL'],
    ],
    ['without GLOBAL the core order stays', [group('B'), group('A')], ['B', 'A']],
  ])('%s', (_name, groups, names) => {
    expect(orderGroups(groups).map((g) => g.name)).toEqual(names);
  });

  test('device groups leave the options of the profile groups but keep their own', () => {
    const ordered = orderGroups([
      group('GLOBAL', ['Proxy', 'device/tv/default', 'DIRECT']),
      group('device/tv/default', ['Proxy', 'DIRECT']),
    ]);
    expect(ordered.map((g) => [g.name, g.options])).toEqual([
      ['device/tv/default', ['Proxy', 'DIRECT']],
      ['GLOBAL', ['Proxy', 'DIRECT']],
    ]);
  });
});

describe('workspace client', () => {
  test('a 300-node test goes out as 120, 120 and 60 names, each result landing as it arrives', async () => {
    const names = Array.from({ length: 300 }, (_, i) => `node-${i}`);
    const sent: string[][] = [];
    const landed: string[] = [];
    let h!: ReturnType<typeof client>;
    const call: WorkspaceCall = async (body, stream) => {
      const b = body as { action: string; names?: string[] };
      if (b.action === 'read') return recorded;
      sent.push(b.names!);
      for (const name of b.names!) {
        stream?.onResult?.({ name, status: 'reachable', delay_ms: 42, tested_at: '2026-01-01T00:00:00Z' });
        landed.push(h.c.current!.health.proxies.find((p) => p.name === name)?.status ?? 'missing');
        expect(h.c.testingNames().has(name)).toBe(false);
      }
      return undefined;
    };
    h = client(call);
    await h.c.read();
    const run = h.c.test([...names, 'node-0', '']);
    expect(h.c.testingNames().size).toBe(300);
    await run;
    expect(sent.map((b) => b.length)).toEqual([120, 120, 60]);
    expect(landed).toHaveLength(300);
    expect(new Set(landed)).toEqual(new Set(['reachable']));
    expect(h.c.testingNames().size).toBe(0);
  });

  test('names already under test are not sent again by a second run', async () => {
    const gate = deferred<unknown>();
    const sent: string[][] = [];
    const h = client(async (body) => {
      const b = body as { action: string; names?: string[] };
      if (b.action === 'test') {
        sent.push(b.names!);
        await gate.promise;
      }
      return recorded;
    });
    const first = h.c.test(['A', 'B']);
    const second = h.c.test(['B', 'C']);
    gate.resolve(undefined);
    await Promise.all([first, second]);
    expect(sent).toEqual([['A', 'B'], ['C']]);
  });

  test('two quick selections reach the service in the order made', async () => {
    const order: string[] = [];
    const first = deferred<unknown>();
    const h = client(async (body) => {
      const b = body as { group: string; policy: string };
      order.push(`start ${b.group}`);
      if (b.group === 'A') await first.promise;
      order.push(`end ${b.group}`);
      return { ...recorded, mode: b.group };
    });
    const a = h.c.select('A', 'x');
    const b = h.c.select('B', 'y');
    await Promise.resolve();
    first.resolve(undefined);
    await Promise.all([a, b]);
    expect(order).toEqual(['start A', 'end A', 'start B', 'end B']);
    expect(h.c.current?.mode).toBe('B');
  });

  test('a read answer that arrives after a newer read started is ignored', async () => {
    const replies = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    const h = client(() => replies[n++].promise);
    const older = h.c.read();
    const newer = h.c.read();
    await vi.waitFor(() => expect(n).toBe(2));
    replies[1].resolve({ ...recorded, mode: 'running' });
    await newer;
    replies[0].resolve({ ...recorded, mode: 'prepared' });
    await older;
    expect(h.c.current?.mode).toBe('running');
    expect(h.seen).toHaveLength(1);
  });

  test('a failed selection clears the snapshot and reports; a failed read keeps it', async () => {
    let fail = false;
    const h = client(async (body) => {
      if (fail) throw new Error(`${(body as { action: string }).action} refused`);
      return recorded;
    });
    await h.c.read();
    fail = true;
    await h.c.read();
    expect(h.c.current).not.toBeNull();
    await expect(h.c.select('Proxy', 'HK-1')).rejects.toThrow('select refused');
    expect(h.c.current).toBeNull();
    expect(h.errors).toEqual(['read refused', 'select refused']);
  });

  test('leaving the page aborts a running test stream', async () => {
    let signal: AbortSignal | undefined;
    const h = client(async (body, stream) => {
      if ((body as { action: string }).action !== 'test') return recorded;
      signal = stream?.signal;
      return new Promise((_, reject) => stream?.signal?.addEventListener('abort', () => reject(new Error('aborted'))));
    });
    const run = h.c.test(Array.from({ length: 200 }, (_, i) => `n${i}`));
    await vi.waitFor(() => expect(signal).toBeDefined());
    h.c.dispose();
    await run;
    expect(signal?.aborted).toBe(true);
    expect(h.errors).toEqual([]);
    expect(h.c.testingNames().size).toBe(0);
  });
});

describe('health presentation', () => {
  test.each([
    [{ status: 'reachable', delay_ms: 0 }, false, '可达', 'excellent'],
    [{ status: 'reachable', delay_ms: 250 }, false, '250 ms', 'excellent'],
    [{ status: 'reachable', delay_ms: 251 }, false, '251 ms', 'good'],
    [{ status: 'reachable', delay_ms: 650 }, false, '650 ms', 'good'],
    [{ status: 'reachable', delay_ms: 1500 }, false, '1500 ms', 'slow'],
    [{ status: 'reachable', delay_ms: 1501 }, false, '1501 ms', 'very-slow'],
    [{ status: 'available_on_demand' }, false, '按需连接', 'available-on-demand'],
    [{ status: 'timeout' }, false, '超时', 'timeout'],
    [{ status: 'unreachable' }, false, '不可达', 'unreachable'],
    [{ status: 'error' }, false, '失败', 'error'],
    [{ status: 'not_applicable' }, false, '不适用', 'not-applicable'],
    [undefined, false, '未检测', 'untested'],
    [{ status: 'reachable', delay_ms: 10 }, true, '检测中…', 'testing'],
  ])('%o (testing %s): %s, %s', (proxy, testing, text, tone) => {
    expect(healthText(proxy, testing)).toBe(text);
    expect(healthTone(proxy, testing)).toBe(tone);
  });

  const now = Date.parse('2026-05-01T12:00:00Z');
  test.each([
    [undefined, '尚未检测'],
    ['2026-05-01T11:59:30Z', '刚刚检测'],
    ['2026-05-01T12:05:00Z', '刚刚检测'],
    ['2026-05-01T11:01:00Z', '59 分钟前'],
    ['2026-05-01T11:00:00Z', '1 小时前'],
    ['2026-04-30T12:00:01Z', '23 小时前'],
    ['2026-04-28T12:00:00Z', '3 天前'],
  ])('tested at %s reads %s', (at, text) => {
    expect(testAge(at, now)).toBe(text);
  });
});
