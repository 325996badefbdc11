import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { apiError, installFetch, json, type Route } from '../testing/fakeFetch';
import { mountPageRootEachTest, settle, typeInto } from '../testing/pageRoot';
import type { PageProps } from '../frame/types';
import { DevicesPage } from './DevicesPage';

const revision = 'a'.repeat(64);
const policy = {
  devices: [{ id: 'tv', name: 'TV', mac: 'aa:bb:cc:dd:ee:01', ipv4: '192.168.50.10', profile: 'family', egress_mode: 'dedicated' }],
  profiles: [{ id: 'family', default_policies: ['DIRECT'], rules: [] }],
  rule_sets: [],
  templates: [],
};
// Recorded answers of a stopped gateway in the "same_wifi_dhcp" topology.
const routes = (extra: Record<string, Route> = {}): Record<string, Route> => ({
  '/api/v1/devices': () => json(200, { schema_version: 1, desired_digest: revision, drift: true, applied: false, devices: [], desired_devices: [], applied_devices: null, changed_devices: null, out_of_lan_devices: [], leases: [], observed_devices: [] }),
  '/api/v1/config': () => json(200, { gateway: { mode: 'same_wifi_dhcp' }, dhcp: { bypass_gateway: '', bypass_dns: [] }, device_policy: { enabled: true } }),
  '/api/v1/sources': () => json(200, { sources: [] }),
  '/api/v1/tailscale': () => apiError(501, 'not_available', 'not available'),
  '/api/v1/profile-overlay': () => json(200, { applied: false }),
  '/api/v1/device-policy': () => json(200, { schema_version: 1, revision, policy }, { ETag: `"${revision}"` }),
  '/api/v1/proxy-health': () => json(200, { proxies: [] }),
  ...extra,
});

const page = mountPageRootEachTest({ clearOperations: true });

async function render(r: Record<string, Route>) {
  const fake = installFetch(r);
  const dirty: boolean[] = [];
  const props: PageProps = {
    overview: { status: { gateway: 'stopped' }, policies: [] },
    refresh: async () => undefined,
    notify: () => undefined,
    navigate: () => true,
    suggestRefresh: () => undefined,
    setDevicesDirty: (d) => dirty.push(d),
    setCustomDNSDirty: () => undefined,
  };
  await act(async () => page.root.render(<DevicesPage {...props} />));
  await settle();
  await settle();
  return { ...fake, dirty };
}
const click = (el: Element | null | undefined) => act(async () => (el as HTMLElement).click());
const button = (text: string) => [...page.container.querySelectorAll('button')].find((b) => b.textContent?.includes(text));
const radio = (text: string) => [...page.container.querySelectorAll('label')].find((l) => l.textContent?.includes(text))?.querySelector('input');

describe('devices page', () => {
  it('saves the edited draft with the loaded revision and takes the reply as the new policy', async () => {
    const saved: unknown[] = [];
    const next = 'b'.repeat(64);
    const fake = await render(routes({
      'PUT /api/v1/device-policy': ({ init }) => {
        saved.push(JSON.parse(String(init.body)));
        return json(200, { schema_version: 1, revision: next, policy: JSON.parse(String(init.body)) });
      },
    }));
    expect(page.container.querySelector('.device-item')?.textContent).toContain('TV');
    expect(page.container.querySelector('.device-item .state')?.textContent).toBe('待应用');
    expect(button('保存设备配置')?.disabled).toBe(true);

    await click(radio('跟随网关规则'));
    expect(fake.dirty.at(-1)).toBe(true);
    await click(button('保存设备配置'));
    await settle();

    const put = fake.calls.find((c) => c.method === 'PUT')!;
    expect(put.headers.get('If-Match')).toBe(`"${revision}"`);
    expect(saved).toEqual([{ ...policy, devices: [{ ...policy.devices[0], egress_mode: 'inherit_global' }] }]);
    expect(fake.dirty.at(-1)).toBe(false);
  });

  it('keeps the draft and offers the latest version when another window saved first', async () => {
    await render(routes({
      'PUT /api/v1/device-policy': () => apiError(409, 'revision_conflict', 'If-Match must contain the current device policy revision'),
    }));
    await click(radio('跟随网关规则'));
    await click(button('保存设备配置'));
    await settle();
    expect(page.container.textContent).toContain('配置已被其他操作更新。你的本地修改仍保留');
    expect(button('放弃本地修改并加载最新版本')).toBeDefined();
    expect((radio('跟随网关规则') as HTMLInputElement).checked).toBe(true);
    expect(button('保存设备配置')?.disabled).toBe(false);
  });

  it('a registered device lands in the draft under an id made from its name', async () => {
    await render(routes());
    await click(button('登记新设备'));
    const field = (label: string) => [...page.container.querySelectorAll('label.field')].find((l) => l.textContent?.includes(label))!.querySelector('input')!;
    await typeInto(field('设备名称'), 'Living Room TV');
    await typeInto(field('MAC'), 'AA:BB:CC:00:11:22');
    await typeInto(field('固定 IPv4'), '192.168.50.20');
    await click(button('加入本地草稿'));
    expect(page.container.textContent).toContain('请选择“跟随网关规则”或“独立设备出口”。');
    await click(radio('独立设备出口'));
    await click(button('加入本地草稿'));
    expect(page.container.textContent).toContain('设备已加入本地草稿；保存后才会写入 desired 配置。');
    expect(page.container.querySelector('.device-card h2')?.textContent).toBe('Living Room TV');
    expect(page.container.querySelector('.identity')?.textContent).toContain('living-room-tv');
  });

  it('"add exit candidate" of a rule slot opens that rule in the editor with its candidates', async () => {
    const withRule = {
      ...policy,
      profiles: [{ id: 'family', default_policies: ['DIRECT'], rules: [{ id: 'rule-1', match: { rule_sets: ['games'] }, policies: ['HK-1', 'JP-1'], on_unsupported: 'reject' }] }],
      rule_sets: [{ id: 'games', type: 'inline', behavior: 'domain', payload: ['game.example'] }],
    };
    await render(routes({
      '/api/v1/device-policy': () => json(200, { schema_version: 1, revision, policy: withRule }),
      '/api/v1/devices': () => json(200, {
        applied: true, drift: false, applied_devices: [{ id: 'tv', mac: 'aa:bb:cc:dd:ee:01', ipv4: '192.168.50.10', profile: 'family', gateway_target: 'nimbrel', egress_mode: 'dedicated', groups: { default: 'device/tv/default', 'rule-1': 'device/tv/rule-1' } }],
        changed_devices: [], out_of_lan_devices: [], leases: [], observed_devices: [],
      }),
    }));
    const selectors = page.container.querySelectorAll('.exit-summary');
    expect(selectors).toHaveLength(2);
    await click(selectors[1]);
    await click(button('新增出口候选'));
    const editor = page.container.querySelector('.rule-editor');
    expect(editor).not.toBeNull();
    expect([...editor!.querySelectorAll('.chip')].map((c) => c.firstChild?.textContent)).toEqual(['HK-1', 'JP-1']);
  });

  it('offers the network page when device policy is not on', async () => {
    await render(routes({
      '/api/v1/config': () => json(200, { gateway: { mode: 'same_lan' }, device_policy: { enabled: false } }),
    }));
    expect(button('前往网络设置')).toBeDefined();
    expect(page.container.querySelector('.tabs')).toBeNull();
  });

  it('shows a load failure with a retry', async () => {
    await render(routes({ '/api/v1/devices': () => apiError(400, 'gateway_lan_invalid', 'gateway.lan_ip is invalid') }));
    expect(page.container.textContent).toContain('设备与规则加载失败');
    expect(page.container.textContent).toContain('gateway.lan_ip is invalid');
    expect(button('重试')).toBeDefined();
  });
});
