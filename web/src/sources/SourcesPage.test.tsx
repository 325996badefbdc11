import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { Overview, PageProps } from '../frame/types';
import { apiError, installFetch, json, type Route } from '../testing/fakeFetch';
import { mountPageRootEachTest, settle, typeInto } from '../testing/pageRoot';
import { SourcesPage } from './SourcesPage';

const page = mountPageRootEachTest({ path: '/sources', clearOperations: true });

const digest = (c: string) => c.repeat(64);
const running: Source = {
  id: '1111111111111111',
  name: 'Main',
  kind: 'mihomo_profile',
  origin: 'https://sub.example.com/main',
  valid: true,
  overlay_compatible: true,
  applied: true,
  desired: true,
  digest: digest('a'),
  versions: [],
  inventory: { proxy_groups: ['Auto'], proxy_providers: [], rule_count: 3 },
  diff: {},
};
const draft: Source = {
  id: '2222222222222222',
  name: 'Spare',
  kind: 'mihomo_profile',
  origin: 'file:spare.yaml',
  valid: true,
  overlay_compatible: true,
  digest: digest('b'),
  versions: [],
  inventory: { proxy_groups: [], proxy_providers: [], rule_count: 1 },
  diff: {},
};
type Source = Record<string, unknown>;

const overlayRecord = (over: Record<string, unknown> = {}) => ({
  schema_version: 1,
  revision: digest('c'),
  yaml: 'schema-version: 1\nenabled: false\n',
  document: { schema_version: 1, enabled: false, rules: { prepend: [] }, proxies: { add: [] } },
  desired: true,
  applied: false,
  validation: '附加配置结构有效；每个来源会单独检查名称冲突和引用。',
  ...over,
});
const dnsRecord = (over: Record<string, unknown> = {}) => ({
  schema_version: 1,
  revision: digest('d'),
  document: { schema_version: 1, enabled: false, yaml: 'hosts: {}\ndns: {}\n' },
  desired: true,
  applied: false,
  hosts: 0,
  policies: 0,
  ...over,
});

interface Harness {
  notices: Array<[string, string, string | undefined]>;
  dirty: boolean[];
}

async function render(routes: Record<string, Route>, gateway = 'running') {
  const fake = installFetch({
    '/api/v1/sources': () => json(200, { schema_version: 1, revision: digest('e'), sources: [running, draft] }),
    '/api/v1/profile-overlay': () => json(200, overlayRecord()),
    '/api/v1/custom-dns': () => json(200, dnsRecord()),
    ...routes,
  });
  const harness: Harness = { notices: [], dirty: [] };
  const props: PageProps = {
    overview: { status: { gateway } } as Overview,
    refresh: vi.fn(async () => undefined),
    notify: (tone, title, message) => harness.notices.push([tone, title, message]),
    navigate: vi.fn(() => true),
    suggestRefresh: vi.fn(),
    setDevicesDirty: vi.fn(),
    setCustomDNSDirty: (value) => harness.dirty.push(value),
  };
  await act(async () => page.root.render(<SourcesPage {...props} />));
  await settle();
  return { ...fake, harness, props };
}
const card = (name: string) => page.container.querySelector<HTMLElement>(`article[aria-label="${name}"]`)!;
const button = (scope: ParentNode, text: string) =>
  Array.from(scope.querySelectorAll<HTMLButtonElement>('button')).find((b) => b.textContent?.trim() === text)!;
const click = (element: HTMLElement) => act(async () => element.click());

describe('sources page', () => {
  it('shows each source with its badge and the buttons it allows', async () => {
    await render({});
    expect(card('Main').querySelector('.src-pill')?.textContent).toBe('运行版本');
    expect(button(card('Main'), '已运行').disabled).toBe(true);
    expect(button(card('Main'), '删除来源').disabled).toBe(true);
    expect(card('Main').textContent).toContain('此来源或历史版本正在使用，请先应用其他来源再删除。');
    expect(button(card('Main'), '刷新草稿')).toBeDefined();
    expect(button(card('Spare'), '刷新草稿')).toBeUndefined();
    expect(button(card('Spare'), '校验、应用并重载').disabled).toBe(false);
    expect(button(card('Spare'), '删除来源').disabled).toBe(false);
  });

  it('calls a file that does not parse invalid, not an overlay conflict', async () => {
    const broken = { ...draft, name: 'Broken', valid: false, overlay_compatible: false, validation: 'parse YAML: did not find expected key' };
    await render({ '/api/v1/sources': () => json(200, { schema_version: 1, revision: digest('e'), sources: [running, broken] }) });
    const checks = card('Broken').querySelector('.src-checks')!.textContent;
    expect(checks).toContain('结构校验失败');
    expect(checks).toContain('parse YAML: did not find expected key');
    expect(checks).not.toContain('附加配置');
    expect(card('Main').querySelector('.src-checks')!.textContent).toContain('附加配置兼容');
  });

  it('applies a source with the list revision and its own operation id', async () => {
    const { calls, harness, props } = await render({
      'POST /api/v1/sources/2222222222222222/apply': () => json(200, { ...draft, applied: true, desired: true }),
      '/api/v1/operations/': () => json(404, {}),
    });
    await click(button(card('Spare'), '校验、应用并重载'));
    const dialog = page.container.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe('应用订阅并重载网关？');
    expect(dialog.textContent).toContain('当前连接会中断并重新建立。');
    await click(button(dialog, '确认应用并重载'));
    await settle();
    const apply = calls.find((c) => c.method === 'POST' && c.url.endsWith('/apply'))!;
    expect(apply.headers.get('If-Match')).toBe(`"${digest('e')}"`);
    expect(apply.headers.get('X-Nimbrel-Operation-ID')).toMatch(/^[0-9a-f-]{36}$/);
    expect(harness.notices).toContainEqual(['success', '应用并重载网关成功', '订阅已应用，网关已使用新的运行配置。']);
    expect(page.container.querySelector('[role="dialog"]')).toBeNull();
    expect(props.refresh).toHaveBeenCalled();
  });

  it('keeps the apply dialog open with the reason when the service refuses', async () => {
    const { harness } = await render({
      'POST /api/v1/sources/2222222222222222/apply': () => apiError(409, 'revision_conflict', 'If-Match must contain the current config revision'),
    });
    await click(button(card('Spare'), '校验、应用并重载'));
    await click(button(page.container.querySelector('[role="dialog"]')!, '确认应用并重载'));
    await settle();
    expect(harness.notices).toContainEqual(['error', '应用并重载网关失败', 'If-Match must contain the current config revision']);
    expect(page.container.querySelector('[role="dialog"]')).not.toBeNull();
  });

  it('deletes an unused source, and shows a refusal inside the dialog', async () => {
    let refuse = true;
    const { calls, harness } = await render({
      'DELETE /api/v1/sources/2222222222222222': () =>
        refuse
          ? apiError(409, 'source_in_use', 'the running profile differs from the selected profile; apply the selected profile or stop the gateway before deleting sources')
          : json(200, { schema_version: 1, deleted: draft.id }),
    });
    await click(button(card('Spare'), '删除来源'));
    const dialog = () => page.container.querySelector<HTMLElement>('[role="dialog"]')!;
    expect(dialog().getAttribute('aria-label')).toBe('删除来源“Spare”？');
    expect(document.activeElement?.textContent).toBe('取消');
    await click(button(dialog(), '确认删除来源'));
    await settle();
    expect(dialog().querySelector('[role="alert"]')?.textContent).toContain('the running profile differs');
    refuse = false;
    await click(button(dialog(), '确认删除来源'));
    await settle();
    expect(page.container.querySelector('[role="dialog"]')).toBeNull();
    expect(harness.notices).toContainEqual(['success', '来源已删除', '已删除来源“Spare”及其历史快照。']);
    expect(calls.filter((c) => c.method === 'DELETE').every((c) => c.headers.get('If-Match') === `"${digest('e')}"`)).toBe(true);
  });

  it('imports nothing when two files are dropped, or a file that is not YAML', async () => {
    const { calls, harness } = await render({});
    const zone = page.container.querySelector<HTMLElement>('.src-drop')!;
    const drop = (files: File[]) =>
      act(async () => {
        const event = new Event('drop', { bubbles: true, cancelable: true });
        Object.defineProperty(event, 'dataTransfer', { value: { files } });
        zone.dispatchEvent(event);
      });
    await drop([new File(['a'], 'a.yaml'), new File(['b'], 'b.yaml')]);
    await drop([new File(['a'], 'notes.txt')]);
    expect(calls.filter((c) => c.method === 'POST')).toEqual([]);
    expect(harness.notices).toEqual([
      ['error', '导入未完成', '一次只能拖入一个 YAML 文件。'],
      ['error', '导入未完成', '只能导入 .yaml 或 .yml 文件。'],
    ]);
  });

  it.each([
    ['passes its structure check', { valid: true }, ['success', '草稿已导入', 'in.yaml 已导入为草稿并完成结构校验。']],
    ['is not YAML', { valid: false, validation: 'parse YAML: did not find expected node content' },
      ['error', '结构校验失败', 'in.yaml 已导入为草稿，但未通过结构校验，不能应用：parse YAML: did not find expected node content']],
    ['is not a mapping', { valid: false, validation: 'top-level YAML must be a mapping' },
      ['error', '结构校验失败', 'in.yaml 已导入为草稿，但未通过结构校验，不能应用：top-level YAML must be a mapping']],
  ])('announces a dropped file that %s as what it is', async (_, verdict, notice) => {
    const { harness } = await render({
      'POST /api/v1/sources': () => json(201, { ...draft, id: '4444444444444444', name: 'in.yaml', ...verdict }),
    });
    const zone = page.container.querySelector<HTMLElement>('.src-drop')!;
    await act(async () => {
      const event = new Event('drop', { bubbles: true, cancelable: true });
      Object.defineProperty(event, 'dataTransfer', { value: { files: [new File(['not: [valid'], 'in.yaml')] } });
      zone.dispatchEvent(event);
    });
    await settle();
    expect(harness.notices).toEqual([notice]);
  });

  it('imports a subscription URL as a draft', async () => {
    const { calls, harness } = await render({
      'POST /api/v1/sources': () => json(201, { ...draft, id: '3333333333333333', name: 'New' }),
    });
    const [name, url] = Array.from(page.container.querySelectorAll<HTMLInputElement>('.src-import-url input'));
    await typeInto(name, ' New ');
    await typeInto(url, 'https://sub.example.com/new?token=x');
    await act(async () => page.container.querySelector('form')!.requestSubmit());
    await settle();
    const post = calls.find((c) => c.method === 'POST')!;
    expect(JSON.parse(String(post.body))).toEqual({ name: 'New', kind: 'mihomo_profile', url: 'https://sub.example.com/new?token=x' });
    expect(harness.notices).toContainEqual(['success', '草稿已导入', 'New 已导入为草稿并完成结构校验。']);
  });

  it('shows the list error with a retry, and a custom DNS failure only in its editor', async () => {
    let fail = true;
    await render({
      '/api/v1/sources': () => (fail ? apiError(500, 'sources_failed', 'read sources: permission denied') : json(200, { revision: 'r', sources: [] })),
      '/api/v1/custom-dns': () => apiError(500, 'custom_dns_failed', 'custom DNS unreadable'),
    });
    expect(page.container.querySelector('.banner.error')?.textContent).toContain('来源列表未能更新');
    expect(page.container.querySelector('#custom-dns .nb-error-text')?.textContent).toBe('custom DNS unreadable');
    fail = false;
    await click(button(page.container.querySelector('.banner.error')!, '重试'));
    await settle();
    expect(page.container.querySelector('.banner.error')).toBeNull();
    expect(page.container.textContent).toContain('尚未导入任何来源');
  });
});

describe('global overlay editor', () => {
  const guided = () => page.container.querySelector<HTMLElement>('#profile-overlay')!;
  const shareBox = () => guided().querySelectorAll<HTMLTextAreaElement>('textarea')[1];

  it('adds proxies from share links, marks a link without certificate checks, and saves with the revision', async () => {
    const { calls } = await render({
      'PUT /api/v1/profile-overlay': ({ init }) => {
        const { document } = JSON.parse(String(init.body));
        return json(200, overlayRecord({ revision: digest('f'), document, desired: false }));
      },
    });
    await typeInto(shareBox(), 'hy2://secret@hy.example.com:8443?insecure=1#HY\nsocks5://192.0.2.1:1080#Home');
    await click(button(guided(), '解析并添加'));
    const items = Array.from(guided().querySelectorAll('.src-proxies li'));
    expect(items.map((li) => li.querySelector('span')?.textContent)).toEqual(['HY · hysteria2 · hy.example.com:8443', 'Home · socks5 · 192.0.2.1:1080']);
    expect(items[0].querySelector('.src-warning')?.textContent).toContain('已关闭 TLS 证书校验');
    expect(items[1].querySelector('.src-warning')).toBeNull();
    expect(shareBox().value).toBe('');
    await typeInto(guided().querySelector<HTMLTextAreaElement>('textarea')!, 'DOMAIN-SUFFIX,a.example,DIRECT\n DOMAIN-SUFFIX,a.example,DIRECT \n\nMATCH,DIRECT');
    await click(button(guided(), '保存附加配置草稿'));
    await settle();
    const put = calls.find((c) => c.method === 'PUT')!;
    expect(put.headers.get('If-Match')).toBe(`"${digest('c')}"`);
    const sent = JSON.parse(String(put.body)).document;
    expect(sent.rules.prepend).toEqual(['DOMAIN-SUFFIX,a.example,DIRECT', 'MATCH,DIRECT']);
    expect(sent.proxies.add.map((p: { name: string }) => p.name)).toEqual(['HY', 'Home']);
    expect(sent.proxies.add[0]['skip-cert-verify']).toBe(true);
  });

  it.each([
    ['a malformed line among good ones', 'socks5://192.0.2.1:1080#A\nvless://u@v.example.com', ['第 2 行：分享链接缺少有效端口。']],
    ['two links with one name', 'socks5://192.0.2.1:1080#Same\nhttp://192.0.2.2:80#Same', ['分享链接中包含重复节点名称 Same。']],
    ['two bad lines', 'ftp://x\nhy2://h.example.com:443', ['第 1 行：不支持 ftp 分享链接。', '第 2 行：分享链接缺少凭据。']],
  ])('adds nothing for %s', async (_, text, errors) => {
    await render({});
    await typeInto(shareBox(), text);
    await click(button(guided(), '解析并添加'));
    expect(Array.from(guided().querySelectorAll('.src-errors p')).map((p) => p.textContent)).toEqual(errors);
    expect(guided().querySelectorAll('.src-proxies li')).toHaveLength(0);
    expect(shareBox().value).toBe(text);
  });

  it('reports a stale revision from the service and keeps the edits', async () => {
    const { harness } = await render({
      'PUT /api/v1/profile-overlay': () =>
        apiError(409, 'revision_conflict', 'global profile overlay changed while it was being edited; reload and try again'),
    });
    await act(async () => guided().querySelector<HTMLInputElement>('input[role="switch"]')!.click());
    await click(button(guided(), '保存附加配置草稿'));
    await settle();
    expect(harness.notices).toContainEqual(['error', '附加配置未完成', 'global profile overlay changed while it was being edited; reload and try again']);
    expect(guided().querySelector('.src-dirty')?.textContent).toBe('有未保存的附加配置修改');
  });

  it('keeps unsaved edits across a background reload and saves them against the revision they started from', async () => {
    let stored = overlayRecord();
    const { props, calls } = await render({
      '/api/v1/profile-overlay': () => json(200, stored),
      'PUT /api/v1/profile-overlay': () => apiError(409, 'revision_conflict', 'global profile overlay changed while it was being edited; reload and try again'),
    });
    await typeInto(shareBox(), 'socks5://192.0.2.1:1080#Mine');
    await click(button(guided(), '解析并添加'));
    stored = overlayRecord({ revision: digest('7'), document: { schema_version: 1, enabled: true, rules: { prepend: ['MATCH,DIRECT'] }, proxies: { add: [] } } });
    await act(async () => page.root.render(<SourcesPage {...props} overview={{ status: { gateway: 'stopped' } } as Overview} />));
    await settle();
    expect(guided().querySelectorAll('.src-proxies li')).toHaveLength(1);
    await click(button(guided(), '保存附加配置草稿'));
    await settle();
    expect(calls.find((c) => c.method === 'PUT')!.headers.get('If-Match')).toBe(`"${digest('c')}"`);
    await click(button(guided(), '撤销修改'));
    expect(guided().querySelectorAll('.src-proxies li')).toHaveLength(0);
    expect(guided().querySelector<HTMLTextAreaElement>('textarea')!.value).toBe('MATCH,DIRECT');
  });

  it('refuses to switch modes with unsaved edits', async () => {
    const { harness } = await render({});
    await typeInto(shareBox(), 'socks5://192.0.2.1:1080#A');
    await click(button(guided(), '解析并添加'));
    await click(guided().querySelectorAll<HTMLButtonElement>('.src-mode button')[1]);
    expect(harness.notices).toContainEqual(['error', '附加配置未完成', '请先保存或撤销当前编辑，再切换编辑模式。']);
    expect(guided().querySelector('.src-expert')).toBeNull();
  });
});

describe('custom DNS editor', () => {
  const editor = () => page.container.querySelector<HTMLDetailsElement>('#custom-dns')!;
  const yaml = () => editor().querySelector<HTMLTextAreaElement>('textarea')!;

  it('opens when the page is reached with #custom-dns, and when the desktop navigates there', async () => {
    window.history.replaceState(null, '', '/sources#custom-dns');
    await render({});
    expect(editor().open).toBe(true);
    page.remount();
    window.history.replaceState(null, '', '/sources');
    await render({});
    expect(editor().open).toBe(false);
    await act(async () => {
      window.dispatchEvent(new CustomEvent('nimbrel:navigate', { detail: 'sources#custom-dns' }));
      window.history.replaceState(null, '', '/sources#custom-dns');
    });
    await settle();
    expect(editor().open).toBe(true);
  });

  it('blocks every apply while the draft has unsaved edits, and tells the frame', async () => {
    const { harness } = await render({});
    await typeInto(yaml(), 'hosts:\n  nas.home.arpa: 192.168.50.20\ndns: {}\n');
    expect(harness.dirty.at(-1)).toBe(true);
    expect(button(card('Spare'), '校验、应用并重载').disabled).toBe(true);
    expect(card('Spare').textContent).toContain('请先保存自定义 DNS 草稿，再应用配置。');
    expect(editor().querySelector('.src-pill')?.textContent).toBe('有未保存的修改');
  });

  it('keeps the edits when a background reload brings a new saved record, and saves them against the old revision', async () => {
    let saved = dnsRecord();
    const { props, calls } = await render({
      '/api/v1/custom-dns': () => json(200, saved),
      'PUT /api/v1/custom-dns': () => apiError(409, 'revision_conflict', 'custom DNS changed while it was being edited; reload before saving'),
    });
    await typeInto(yaml(), 'hosts:\n  a.home.arpa: 192.168.50.9\n');
    saved = dnsRecord({ revision: digest('9'), document: { schema_version: 1, enabled: true, yaml: 'hosts: {}\ndns: {}\n' } });
    await act(async () => page.root.render(<SourcesPage {...props} overview={{ status: { gateway: 'stopped' } } as Overview} />));
    await settle();
    expect(yaml().value).toBe('hosts:\n  a.home.arpa: 192.168.50.9\n');
    expect(editor().querySelector('.src-pill')?.textContent).toBe('有未保存的修改');
    await click(button(editor(), '保存草稿'));
    await settle();
    expect(calls.find((c) => c.method === 'PUT')!.headers.get('If-Match')).toBe(`"${digest('d')}"`);
    expect(yaml().value).toBe('hosts:\n  a.home.arpa: 192.168.50.9\n');
  });

  it('refuses a file over 2 MiB without a request, and an import preview can be cancelled', async () => {
    const { calls, harness } = await render({
      'POST /api/v1/custom-dns/import': () => json(200, { document: { schema_version: 1, enabled: false, yaml: 'hosts:\n  nas.home.arpa: 192.168.50.20\ndns: {}\n' }, sections: ['hosts'] }),
    });
    const [hostsInput] = editor().querySelectorAll<HTMLInputElement>('input[type="file"]');
    const choose = (file: File) =>
      act(async () => {
        Object.defineProperty(hostsInput, 'files', { value: [file], configurable: true });
        hostsInput.dispatchEvent(new Event('change', { bubbles: true }));
      });
    await choose(new File([new Uint8Array(2 * 1024 * 1024 + 1)], 'hosts'));
    await settle();
    expect(harness.notices).toContainEqual(['error', '操作未完成', '文件不能超过 2 MiB。']);
    expect(calls.filter((c) => c.method === 'POST')).toEqual([]);

    await choose(new File(['192.168.50.20 nas.home.arpa\n'], 'hosts'));
    await settle();
    const region = editor().querySelector<HTMLElement>('.src-import-preview')!;
    expect(region.textContent).toContain('文件 hosts 将替换草稿中的 hosts，其他区块保留。');
    expect(yaml().disabled).toBe(true);
    await click(button(region, '取消'));
    expect(editor().querySelector('.src-import-preview')).toBeNull();
    expect(yaml().value).toBe('hosts: {}\ndns: {}\n');
    expect(harness.dirty.at(-1)).toBe(false);
  });

  it('saves the draft with its revision and takes the reply as the saved record', async () => {
    let saved = dnsRecord();
    const { calls, harness } = await render({
      '/api/v1/custom-dns': () => json(200, saved),
      'PUT /api/v1/custom-dns': ({ init }) => {
        saved = dnsRecord({ revision: digest('8'), document: JSON.parse(String(init.body)), desired: false, hosts: 1 });
        return json(200, saved);
      },
    });
    await typeInto(yaml(), 'hosts:\n  nas.home.arpa: 192.168.50.20\n');
    await click(button(editor(), '保存草稿'));
    await settle();
    const put = calls.find((c) => c.method === 'PUT')!;
    expect(put.headers.get('If-Match')).toBe(`"${digest('d')}"`);
    expect(harness.notices).toContainEqual(['success', '草稿已保存', '草稿已保存，运行中的 DNS 配置未改变。']);
    expect(harness.dirty.at(-1)).toBe(false);
    expect(editor().querySelector('.src-pill')?.textContent).toBe('未应用修改');
  });

  it('shows the final preview with its blockers and readiness', async () => {
    await render({
      'POST /api/v1/custom-dns/preview': () =>
        json(200, {
          mac_ready: true,
          downstream_ready: false,
          blockers: ['custom DNS hosts overlap DHCP lease names: nas'],
          warnings: ['configuration preview only; actual Mac TUN and downstream DNS queries have not been tested'],
          changes: [{ field: 'hosts.nas.home.arpa', before: '', after: '192.168.50.20' }],
          managed_changes: [],
          base_yaml: '',
          overlay_yaml: '',
          final_yaml: 'hosts:\n  nas.home.arpa: 192.168.50.20\n',
          dns_references: [],
        }),
    });
    await click(button(editor(), '预览'));
    await settle();
    const preview = editor().querySelector<HTMLElement>('.src-dns-preview')!;
    expect(preview.textContent).toContain('Mac TUN · 配置前提满足');
    expect(preview.textContent).toContain('下游 DNS · 配置前提未满足');
    expect(button(preview, '前往网络设置检查')).toBeDefined();
    expect(preview.textContent).toContain('custom DNS hosts overlap DHCP lease names: nas');
    expect(preview.textContent).not.toContain('配置检查通过');
    expect(preview.querySelector('td:nth-child(2)')?.textContent).toBe('—');
    expect(preview.textContent).toContain('没有可用的原始快照');
  });
});
