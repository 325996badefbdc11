import { act } from 'react';
import { expect, it } from 'vitest';
import { installFetch, json } from '../testing/fakeFetch';
import { mountPageRootEachTest, settle } from '../testing/pageRoot';
import type { PageProps } from '../frame/types';
import { PoliciesPage } from './PoliciesPage';

const page = mountPageRootEachTest();

const names = Array.from({ length: 20 }, (_, i) => `node-${i + 1}`);
// A recorded workspace of a stopped gateway: one selector over twenty untested nodes.
const workspace = {
  mode: 'prepared',
  groups: [{ name: 'Proxy', type: 'Selector', selected: 'node-1', options: names }],
  health: { schema_version: 1, test_url: 'https://probe.example/generate_204', proxies: names.map((name) => ({ name, type: 'Shadowsocks', status: 'untested', probeable: true })) },
};

const health = (name: string) =>
  [...page.container.querySelectorAll('.exit-option')].find((b) => b.querySelector('.exit-name')?.textContent === name)?.querySelector('.health')?.textContent;

it('a delay test over twenty nodes shows each result as the stream delivers it', async () => {
  let push!: (text: string) => void;
  let end!: () => void;
  const sent: unknown[] = [];
  const fake = installFetch({
    'POST /api/v1/policy-workspace': ({ init, headers }) => {
      const body = JSON.parse(String(init.body));
      sent.push(body);
      if (body.action !== 'test') return json(200, workspace);
      expect(headers.get('Accept')).toBe('text/event-stream');
      const stream = new ReadableStream<Uint8Array>({
        start(controller) {
          const encoder = new TextEncoder();
          push = (text) => controller.enqueue(encoder.encode(text));
          end = () => controller.close();
        },
      });
      return new Response(stream, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
    },
    '/api/v1/local-routing': () => json(502, {}),
  });
  const props: PageProps = {
    overview: { revision: 'r1', status: { gateway: 'stopped' } },
    refresh: async () => undefined,
    notify: () => undefined,
    navigate: () => true,
    suggestRefresh: () => undefined,
    setDevicesDirty: () => undefined,
    setCustomDNSDirty: () => undefined,
  };
  await act(async () => page.root.render(<PoliciesPage {...props} />));
  await settle();
  expect(page.container.querySelector('.chip')?.textContent).toBe('待启动配置');
  expect(health('node-1')).toBe('未检测');

  const start = [...page.container.querySelectorAll('button')].find((b) => b.textContent === '检测当前视图')!;
  await act(async () => start.click());
  await settle();
  expect(sent.at(-1)).toEqual({ action: 'test', names });
  expect(health('node-1')).toBe('检测中…');

  for (let i = 0; i < names.length; i++) {
    await act(async () => push(`data: ${JSON.stringify({ type: 'result', result: { name: names[i], status: 'reachable', delay_ms: 100 + i, tested_at: new Date().toISOString() } })}\n\n`));
    await settle();
    expect(health(names[i])).toBe(`${100 + i} ms`);
    if (i + 1 < names.length) expect(health(names[i + 1])).toBe('检测中…');
  }
  const done = { ...workspace, health: { ...workspace.health, proxies: names.map((name, i) => ({ name, status: 'reachable', delay_ms: 100 + i, probeable: true })) } };
  await act(async () => {
    push(`event: complete\ndata: ${JSON.stringify({ type: 'complete', workspace: done })}\n\n`);
    end();
  });
  await settle();
  expect(health('node-20')).toBe('119 ms');
  expect(page.container.textContent).toContain('检测当前视图');
  expect(fake.calls.filter((c) => c.url === '/api/v1/policy-workspace')).toHaveLength(2);
  // Forty renders: a loaded machine needs more than the default limit.
}, 30000);
