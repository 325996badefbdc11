import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { apiError, installFetch, json, type Route } from '../testing/fakeFetch';
import { mountPageRootEachTest, settle } from '../testing/pageRoot';
import { TailscaleCard } from './TailscaleCard';

const page = mountPageRootEachTest();

const labels = ['节点身份', '访问目标', 'Tailnet 使用者', '出站角色'];
const record = {
  revision: 'r1',
  identity_present: true,
  settings: { enabled: true, hostname: 'mac-gw', subnet_routes: ['10.0.0.0/24'], allow_all_devices: true },
  selectable_exit: true,
};
const never = () => new Promise<Response>(() => undefined);

async function render(routes: Record<string, Route>) {
  installFetch({ '/api/v1/devices': () => json(200, { devices: [] }), ...routes });
  await act(async () => page.root.render(<TailscaleCard gatewayRunning={false} notify={() => undefined} refreshOverview={async () => undefined} />));
  await settle();
  const card = page.container.querySelector<HTMLElement>('.tailscale-card')!;
  const rows = card.querySelector<HTMLElement>('.tailscale-summary > dl.identity');
  return {
    card,
    rows,
    labels: Array.from(rows?.querySelectorAll('dt') ?? [], (dt) => dt.textContent),
    values: Array.from(rows?.querySelectorAll('dd') ?? [], (dd) => dd.textContent),
  };
}

// The page's import form sits below this card, so whatever the reads answer, the card keeps the same
// rows in the same place (a failed read's message lies over them) and the form does not move.
describe('Tailscale card rows', () => {
  it.each([
    {
      state: 'still reading',
      routes: { '/api/v1/tailscale': never, '/api/v1/tailscale/discovery': never },
      values: ['…', '…', '…', '…'],
      busy: 'true',
      hidden: null,
      alert: undefined,
    },
    {
      state: 'read, with the discovery still out',
      routes: { '/api/v1/tailscale': () => json(200, record), '/api/v1/tailscale/discovery': never },
      values: ['mac-gw', '1 项 · 10.0.0.0/24', '这台 Mac + 全部设备', 'Tailnet + Exit Node'],
      busy: null,
      hidden: null,
      alert: undefined,
    },
    {
      state: 'failed to read',
      routes: { '/api/v1/tailscale': () => apiError(500, 'internal', 'tailscale state unreadable'), '/api/v1/tailscale/discovery': () => json(200, { available: false }) },
      values: ['…', '…', '…', '…'],
      busy: null,
      hidden: 'true',
      alert: 'tailscale state unreadable',
    },
  ])('keeps its four rows when $state', async ({ routes, values, busy, hidden, alert }) => {
    const shown = await render(routes);
    expect(shown.labels).toEqual(labels);
    expect(shown.values).toEqual(values);
    expect(shown.rows?.getAttribute('aria-busy')).toBe(busy);
    expect(shown.rows?.getAttribute('aria-hidden')).toBe(hidden);
    expect(shown.card.querySelector('[role="alert"]')?.textContent).toBe(alert);
    expect(shown.card.querySelector('[role="alert"]')?.parentElement?.className).toBe(alert ? 'tailscale-summary' : undefined);
  });
});
