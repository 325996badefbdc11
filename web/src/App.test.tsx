import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { loadPage } from './frame/pageChunks';
import { earlyReadsAnswered, resetEarlyReadsForTest, startEarlyReads } from './earlyReads';
import { mergeOperation, operationsSnapshot } from './release/operations';
import { apiError, installFetch, json, type Route } from './testing/fakeFetch';
import { mountPageRootEachTest, settle } from './testing/pageRoot';

const overview = (gateway: string, extra: Record<string, unknown> = {}) => ({
  schema_version: 1,
  status: { gateway, runtime_state: '' },
  presentation: { state: gateway },
  recovery: { stage: 'idle', required: false },
  sleep_prevention: { enabled: false, active: false },
  ui_preferences: { language: '' },
  ...extra,
});

const page = mountPageRootEachTest({ storeLanguage: true, path: '/dashboard', clearOperations: true });

async function render(routes: Record<string, Route>) {
  const fake = installFetch({ '/api/v1/operations': () => json(200, { operations: [] }), ...routes });
  await act(async () => page.root.render(<App />));
  await settle();
  return fake;
}
const status = () => page.container.querySelector('.status-button strong')?.textContent;

describe('App frame', () => {
  it('drops an overview reply that a newer read overtook', async () => {
    const replies: Array<(r: Response) => void> = [];
    let count = 0;
    await render({
      '/api/v1/overview': () => {
        count += 1;
        if (count === 1) return json(200, overview('stopped'));
        return new Promise<Response>((resolve) => replies.push(resolve));
      },
    });
    expect(status()).toBe('已停止');
    await act(async () => mergeOperation({ id: 'a', kind: 'start', state: 'running' }));
    await act(async () => mergeOperation({ id: 'a', state: 'succeeded' }));
    expect(replies).toHaveLength(2);
    replies[1](json(200, overview('running')));
    await settle();
    replies[0](json(200, overview('stopped')));
    await settle();
    expect(status()).toBe('正在运行');
  });

  it('shows the expired screen on a 401 and stops reading', async () => {
    let reads = 0;
    await render({
      '/api/v1/overview': () => {
        reads += 1;
        return apiError(401, 'authentication_required', 'authentication required');
      },
    });
    expect(page.container.textContent).toContain('Web GUI 与 Nimbrel 的安全连接已过期');
    window.dispatchEvent(new Event('nimbrel:refresh'));
    await settle();
    expect(reads).toBe(1);
  });

  it('names the build by its release tag, the form the desktop reports as its current version', async () => {
    await render({ '/api/v1/overview': () => json(200, overview('stopped')) });
    expect(page.container.querySelector('.version')?.textContent).toBe('v0.0.0-test');
  });

  it('follows nimbrel:navigate to a filtered connections page and ignores unknown pages', async () => {
    await render({ '/api/v1/overview': () => json(200, overview('stopped')) });
    await act(async () => window.dispatchEvent(new CustomEvent('nimbrel:navigate', { detail: 'nowhere?owner=x' })));
    expect(window.location.pathname).toBe('/dashboard');
    await act(async () => window.dispatchEvent(new CustomEvent('nimbrel:navigate', { detail: 'connections?owner=device:phone' })));
    expect(window.location.pathname + window.location.search).toBe('/connections?owner=device%3Aphone');
    // The page's code loads on demand.
    await act(async () => void (await loadPage('connections')));
    expect(page.container.querySelector('#page-title')?.textContent).toContain('连接');
    expect(page.container.querySelector('.nav-list [aria-current="page"]')?.textContent).toContain('连接');
    await act(async () => window.dispatchEvent(new CustomEvent('nimbrel:navigate', { detail: 'network' })));
    expect(window.location.pathname + window.location.hash).toBe('/network#gateway-control');
  });

  it('keeps an unconfirmed operation on the card until dismissed, and never brings it back', async () => {
    await render({ '/api/v1/overview': () => json(200, overview('running')) });
    await act(async () => mergeOperation({ id: 'op', kind: 'reload', state: 'running', phase: 'starting_dns', created_at: new Date().toISOString() }));
    await act(async () => {
      const { setOperationConnection } = await import('./release/operations');
      setOperationConnection('op', 'unknown');
    });
    const card = () => page.container.querySelector('.progress-card');
    expect(card()?.textContent).toContain('重载网关');
    expect(card()?.textContent).toContain('结果尚未确认');
    expect(card()?.textContent).toContain('重新查询状态');
    const hide = [...card()!.querySelectorAll('button')].find((b) => b.textContent === '收起提示')!;
    await act(async () => hide.click());
    expect(card()).toBeNull();
    await act(async () => mergeOperation({ id: 'op', state: 'failed', error: 'mihomo exited', updated_at: new Date().toISOString() }));
    expect(card()).toBeNull();
    expect(operationsSnapshot()[0].dismissed).toBe(true);
  });

  it('announces a notice that must not be missed once per operation', async () => {
    await render({ '/api/v1/overview': () => json(200, overview('stopped')) });
    await act(async () => mergeOperation({ id: 'stop1', kind: 'stop', state: 'succeeded', notices: ['system_dns_restore_failed'] }));
    await act(async () => mergeOperation({ id: 'stop1', kind: 'stop', state: 'succeeded', notices: ['system_dns_restore_failed'], updated_at: new Date().toISOString() }));
    const errors = page.container.querySelectorAll('.notification.error');
    expect(errors).toHaveLength(1);
    expect(errors[0].textContent).toContain('系统 DNS 恢复未完成');
  });

  it('shows markup from the service and from operations as text, never as elements', async () => {
    const hostile = '<img src=x onerror="window.__hostile=1"><b>bold</b>';
    await render({ '/api/v1/overview': () => apiError(500, 'internal', hostile) });
    await act(async () => mergeOperation({ id: 'h', kind: 'start', state: 'failed', error: hostile, updated_at: new Date().toISOString() }));
    expect(page.container.querySelector('.banner.error')?.textContent).toContain(hostile);
    expect(page.container.querySelector('.progress-card')?.textContent).toContain(hostile);
    expect(page.container.querySelector('img[src="x"], b')).toBeNull();
    expect((window as { __hostile?: number }).__hostile).toBeUndefined();
  });

  it('shows the recovery banner only for stages that need attention', async () => {
    await render({ '/api/v1/overview': () => json(200, overview('stopped', { recovery: { stage: 'mac_static', required: true } })) });
    expect(page.container.textContent).toContain('网络恢复尚未完成');
    expect(page.container.textContent).toContain('Mac 已使用固定 IPv4。网络已开始变更');
  });

  it('draws its first frame with the reads the page entry made, and asks for none of them again', async () => {
    const fake = installFetch({
      '/api/v1/overview': () => json(200, overview('stopped')),
      '/api/v1/operations': () => json(200, { operations: [] }),
      '/api/v1/device-traffic': () => json(200, { devices: [] }),
    });
    vi.stubGlobal('EventSource', undefined);
    startEarlyReads();
    await earlyReadsAnswered(1000);
    const firstFrames: Array<string | null | undefined> = [];
    act(() => page.root.render(<App />));
    // What the first commit drew, before any effect or answer could change it.
    firstFrames.push(page.container.querySelector('#gateway-state')?.getAttribute('data-state'));
    firstFrames.push(page.container.querySelector('.active-devices .device-table') ? 'devices' : 'no devices');
    await settle();
    expect(firstFrames).toEqual(['stopped', 'devices']);
    expect(fake.calls.map((c) => c.url).sort()).toEqual(['/api/v1/device-traffic', '/api/v1/operations', '/api/v1/overview']);
    resetEarlyReadsForTest();
  });
});
