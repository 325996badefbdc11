import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { installFetch, json } from '../testing/fakeFetch';
import { mountPageRootEachTest, settle } from '../testing/pageRoot';

// The network page's code fails to load the first time it is asked for, as a dropped connection
// would make it, and loads the next time.
const attempts = vi.hoisted(() => ({ count: 0 }));
vi.mock('../dashboard/NetworkPage', () => {
  attempts.count += 1;
  if (attempts.count === 1) throw new Error('Failed to fetch dynamically imported module');
  return { NetworkPage: () => <h1 id="page-title">network page</h1> };
});

const page = mountPageRootEachTest({ storeLanguage: true, path: '/network', clearOperations: true });

describe('a page whose code loads on demand', () => {
  it('shows the page boundary when its code cannot load, and loads it again on retry', async () => {
    installFetch({
      '/api/v1/overview': () => json(200, { status: { gateway: 'stopped' }, presentation: { state: 'stopped' } }),
      '/api/v1/operations': () => json(200, { operations: [] }),
      '/api/v1/device-traffic': () => json(200, { devices: [] }),
    });
    await act(async () => page.root.render(<App />));
    await settle(5);
    const failed = page.container.querySelector('.page-failed');
    expect(failed?.textContent).toContain('当前页面暂时无法显示');
    // The frame stays usable around the failed page.
    expect(page.container.querySelector('.nav-list [aria-current="page"]')?.textContent).toContain('网络设置');
    await act(async () => failed!.querySelector('button')!.click());
    await vi.waitFor(() => expect(page.container.querySelector('#page-title')?.textContent).toBe('network page'));
    expect(attempts.count).toBe(2);
  });
});
