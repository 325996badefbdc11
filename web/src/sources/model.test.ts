import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyLanguage, loadLanguageTable, resetLanguageStateForTest, translate } from '../i18n';
import {
  applyBlocked,
  applyDialogTitle,
  applyLabel,
  customDNSPill,
  deleteBlocked,
  diffText,
  expertOperationCount,
  historyText,
  importFileLimit,
  isYAMLFileName,
  manualProxy,
  normalizeRuleLines,
  overlayStatus,
  pageOffersDNSApply,
  proxyNameConflict,
  readImportFile,
  refreshable,
  sourcePill,
  type CustomDNSRecord,
  type ManualProxyForm,
  type OverlayRecord,
  type PageState,
  type Source,
} from './model';

const overlay = (desired: boolean, enabled = true): OverlayRecord => ({ revision: 'o', yaml: '', document: { enabled }, desired });
const dns = (desired: boolean, enabled = false, applied = false): CustomDNSRecord => ({ revision: 'd', document: { enabled, yaml: '' }, desired, applied });

const state = (over: Partial<PageState> = {}): PageState => ({
  running: false,
  busy: false,
  revision: 'r1',
  overlay: overlay(true),
  customDNS: dns(true),
  customDNSError: '',
  customDNSDirty: false,
  ...over,
});

const source = (over: Partial<Source> = {}): Source => ({ id: 'a1', name: 'Sub', valid: true, digest: 'd'.repeat(64), ...over });

describe('source card badge and apply button', () => {
  const cases: Array<[string, Partial<Source>, Partial<PageState>, string, string]> = [
    ['fresh valid draft, stopped', {}, {}, '结构有效', '设为下次启动版本'],
    ['fresh valid draft, running', {}, { running: true }, '结构有效', '校验、应用并重载'],
    ['invalid draft', { valid: false }, {}, '存在冲突', '设为下次启动版本'],
    ['draft that conflicts with the overlay', { overlay_compatible: false }, {}, '存在冲突', '设为下次启动版本'],
    ['new draft of a running source', { versions: [{ digest: 'e'.repeat(64), applied: true, desired: true }] }, { running: true }, '新草稿', '校验、应用并重载'],
    ['applied source', { applied: true, desired: true }, { running: true }, '运行版本', '已运行'],
    ['desired source while running', { desired: true }, { running: true }, '待重载', '应用并重载网关'],
    ['desired source while stopped', { desired: true }, {}, '下次启动版本', '等待下次启动'],
    ['applied source, overlay pending, running', { applied: true, desired: true }, { running: true, overlay: overlay(false) }, '附加配置待应用', '应用附加配置并重载'],
    ['desired source, overlay pending, stopped', { desired: true }, { overlay: overlay(false) }, '附加配置待应用', '保存附加配置到下次启动'],
    ['applied source, DNS pending, running', { applied: true, desired: true }, { running: true, customDNS: dns(false) }, '自定义 DNS 待应用', '应用配置与 DNS 并重载'],
    ['desired source, both pending, stopped', { desired: true }, { overlay: overlay(false), customDNS: dns(false) }, '附加配置与 DNS 待应用', '保存配置与 DNS 到下次启动'],
    ['extras pending do not mark a source that is not in use', {}, { overlay: overlay(false) }, '结构有效', '设为下次启动版本'],
  ];

  it.each(cases)('%s', (_, over, page, pill, label) => {
    expect(sourcePill(source(over), state(page))).toBe(pill);
    expect(applyLabel(source(over), state(page))).toBe(label);
  });
});

describe('when a source can be applied', () => {
  const dnsMessage = '请先保存自定义 DNS 草稿，再应用配置。';
  const cases: Array<[string, Partial<Source>, Partial<PageState>, string | null]> = [
    ['a valid draft', {}, {}, null],
    ['while another action runs', {}, { busy: true }, ''],
    ['with unsaved custom DNS edits', {}, { customDNSDirty: true }, dnsMessage],
    ['when custom DNS failed to load', {}, { customDNSError: 'boom' }, ''],
    ['before custom DNS is loaded', {}, { customDNS: null }, ''],
    ['without a list revision', {}, { revision: '' }, ''],
    ['an invalid source', { valid: false }, {}, ''],
    ['a source that conflicts with the overlay', { overlay_compatible: false }, {}, ''],
    ['the applied source with nothing pending', { applied: true, desired: true }, { running: true }, ''],
    ['the applied source with the overlay pending', { applied: true, desired: true }, { running: true, overlay: overlay(false) }, null],
    ['the desired source while stopped, nothing pending', { desired: true }, {}, ''],
    ['the desired source while running', { desired: true }, { running: true }, null],
    ['the desired source while stopped with DNS pending', { desired: true }, { customDNS: dns(false) }, null],
  ];

  it.each(cases)('%s', (_, over, page, expected) => {
    expect(applyBlocked(source(over), state(page))).toBe(expected);
  });
});

describe('when a source can be deleted', () => {
  const inUse = '此来源或历史版本正在使用，请先应用其他来源再删除。';
  it.each([
    ['an unused source', {}, {}, null],
    ['the desired source', { desired: true }, {}, inUse],
    ['a source one of whose versions is desired', { versions: [{ digest: 'x', desired: true }] }, {}, inUse],
    ['a source one of whose versions runs', { versions: [{ digest: 'x', applied: true }] }, {}, inUse],
    ['while another action runs', {}, { busy: true }, ''],
    ['without a list revision', {}, { revision: '' }, ''],
  ] as Array<[string, Partial<Source>, Partial<PageState>, string | null]>)('%s', (_, over, page, expected) => {
    expect(deleteBlocked(source(over), state(page))).toBe(expected);
  });
});

describe('card details', () => {
  it('offers a refresh only for HTTPS origins', () => {
    expect(refreshable(source({ origin: 'https://sub.example.com/x' }))).toBe(true);
    expect(refreshable(source({ origin: 'http://sub.example.com/x' }))).toBe(false);
    expect(refreshable(source({ origin: 'file:profile.yaml' }))).toBe(false);
  });

  it('shows the last three versions with their marks', () => {
    const versions = ['1', '2', '3', '4'].map((n) => ({ digest: n.repeat(64) }));
    versions[2] = { ...versions[2], applied: true } as typeof versions[number];
    versions[3] = { ...versions[3], desired: true } as typeof versions[number];
    expect(historyText(versions)).toBe('22222222 · 33333333 (运行) · 44444444 (待应用)');
    expect(historyText(undefined)).toBe('');
  });

  it('shows the change only against another digest', () => {
    const diff = { previous_digest: 'p', proxies_added: ['a', 'b'], proxies_removed: ['c'], groups_added: ['g'], rule_count_delta: -3 };
    expect(diffText(source({ diff }))).toBe('proxy +2/-1 · group +1/-0 · rules -3');
    expect(diffText(source({ diff: { ...diff, rule_count_delta: 4 } }))).toBe('proxy +2/-1 · group +1/-0 · rules +4');
    expect(diffText(source({ diff: { ...diff, previous_digest: 'd'.repeat(64) } }))).toBeNull();
    expect(diffText(source({ diff: {} }))).toBeNull();
  });

  it.each([
    ['profile.yaml', true],
    ['Profile.YML', true],
    ['profile.yaml.txt', false],
    ['yaml', false],
  ] as const)('file name %s is YAML: %s', (name, expected) => {
    expect(isYAMLFileName(name)).toBe(expected);
  });

  it.each([
    [{}, '设为下次启动版本？'],
    [{ running: true }, '应用订阅并重载网关？'],
    [{ running: true, overlay: overlay(true, true) }, '应用来源与附加配置并重载网关？'],
    [{ running: true, overlay: overlay(true, false), customDNS: dns(false, false) }, '应用来源、附加配置与自定义 DNS 并重载网关？'],
    [{ running: true, overlay: overlay(true, false), customDNS: dns(true, true) }, '应用来源、附加配置与自定义 DNS 并重载网关？'],
  ] as Array<[Partial<PageState>, string]>)('apply dialog title for %j', (page, title) => {
    expect(applyDialogTitle(state({ overlay: overlay(true, false), ...page }))).toBe(title);
  });
});

describe('overlay editor rules', () => {
  it('keeps rule lines trimmed, without blanks or repeats', () => {
    expect(normalizeRuleLines('A\n A \n\nB\r\nA')).toEqual(['A', 'B']);
    expect(normalizeRuleLines('  \n')).toEqual([]);
  });

  it('counts expert operations over lists and maps', () => {
    expect(
      expertOperationCount({
        rules: { prepend: ['x'], append_before_match: ['a', 'b'] },
        proxies: { add: [{}], replace: [{}] },
        proxy_groups: { add: [{}], replace: [{}, {}], patch: [{}] },
        proxy_providers: { add: { p1: {} }, replace: { p2: {}, p3: {} } },
        rule_providers: { add: { r: {} } },
        dns: { merge: { ipv6: false }, append: { nameserver: [] } },
      }),
    ).toBe(2 + 1 + 1 + 2 + 1 + 1 + 2 + 1 + 1 + 1);
    expect(expertOperationCount({})).toBe(0);
  });

  it.each([
    [{ enabled: false }, false, false, '未启用'],
    [{ enabled: true }, false, false, '草稿待应用'],
    [{ enabled: true }, true, true, '运行中'],
    [{ enabled: true }, true, false, '下次启动生效'],
  ])('status of %j desired=%s applied=%s', (document, desired, applied, expected) => {
    expect(overlayStatus({ revision: 'r', yaml: '', document, desired, applied })).toBe(expected);
  });

  const form = (over: Partial<ManualProxyForm>): ManualProxyForm => ({ name: 'Office', type: 'http', server: 'proxy.example.com', port: '3128', username: '', password: '', ...over });
  it.each([
    ['an HTTP proxy', {}, { name: 'Office', type: 'http', server: 'proxy.example.com', port: 3128 }],
    ['a SOCKS5 proxy gets UDP', { type: 'socks5' as const }, { type: 'socks5', udp: true }],
    ['trimmed name, server and user; the password as typed', { name: ' Office ', server: ' p.example.com ', username: ' bob ', password: ' pw ' }, { name: 'Office', server: 'p.example.com', username: 'bob', password: ' pw ' }],
    ['a blank name', { name: '  ' }, null],
    ['a blank server', { server: '' }, null],
    ['port 0', { port: '0' }, null],
    ['port 65536', { port: '65536' }, null],
    ['a port with letters', { port: '80a' }, null],
  ] as Array<[string, Partial<ManualProxyForm>, Record<string, unknown> | null]>)('manual form: %s', (_, over, expected) => {
    const proxy = manualProxy(form(over));
    if (expected === null) expect(proxy).toBeNull();
    else expect(proxy).toMatchObject(expected);
  });

  it('leaves user and password out when they are empty', () => {
    expect(manualProxy(form({}))).toEqual({ name: 'Office', type: 'http', server: 'proxy.example.com', port: 3128 });
  });

  it.each([
    [[{ name: 'A' }], [{ name: 'B' }, { name: 'C' }], null],
    [[{ name: 'A' }], [{ name: 'B' }, { name: 'A' }], '节点名称 A 已存在。'],
    [[], [{ name: 'B' }, { name: 'B' }], '分享链接中包含重复节点名称 B。'],
  ])('names %j + %j', (existing, added, expected) => {
    expect(proxyNameConflict(existing, added)).toBe(expected);
  });
});

describe('custom DNS editor rules', () => {
  it('refuses a file over 2 MiB before reading it', async () => {
    const file = new Blob([new Uint8Array(importFileLimit + 1)]);
    const read = vi.spyOn(FileReader.prototype, 'readAsArrayBuffer');
    expect(await readImportFile(file)).toEqual({ error: '文件不能超过 2 MiB。' });
    expect(read).not.toHaveBeenCalled();
  });

  it('takes exactly 2 MiB, and refuses bytes that are not UTF-8', async () => {
    expect(await readImportFile(new Blob([new Uint8Array(importFileLimit).fill(0x61)]))).toHaveProperty('text');
    expect(await readImportFile(new Blob([new Uint8Array([0x68, 0x6f, 0xff, 0x73])]))).toEqual({ error: '文件必须使用 UTF-8 编码。' });
    expect(await readImportFile(new Blob(['192.0.2.1 nas.home.arpa\n']))).toEqual({ text: '192.0.2.1 nas.home.arpa\n' });
  });

  it.each([
    [null, 'boom', false, 'running', '状态未知'],
    [dns(true), '', true, 'stopped', '有未保存的修改'],
    [null, '', false, 'stopped', '正在加载…'],
    [dns(false), '', false, 'running', '未应用修改'],
    [dns(true, true, true), '', false, 'running', '已应用'],
    [dns(true, false), '', false, 'stopped', '已禁用'],
    [dns(true, true), '', false, 'running', '待重载'],
    [dns(true, true), '', false, 'stopped', '已保存，待启动'],
    // A gateway that is neither stopped nor running takes the document at its next start, on the
    // network page and here alike.
    [dns(true, false), '', false, 'degraded', '已保存，待启动'],
    [dns(true, false), '', false, '', '已保存，待启动'],
  ] as Array<[CustomDNSRecord | null, string, boolean, string, string]>)('pill %#', (record, error, dirty, gateway, expected) => {
    expect(customDNSPill(record, error, dirty, gateway)).toBe(expected);
  });

  it.each([
    ['no current source', [source()], state({ customDNS: dns(false) }), false],
    ['a pending draft and a current source', [source({ desired: true })], state({ customDNS: dns(false) }), true],
    ['an enabled draft, running, the current source only desired', [source({ desired: true })], state({ running: true, customDNS: dns(true, true) }), true],
    ['an enabled draft, running, the current source applied', [source({ desired: true, applied: true })], state({ running: true, customDNS: dns(true, true) }), false],
    ['an enabled draft while stopped', [source({ desired: true })], state({ customDNS: dns(true, true) }), false],
  ] as Array<[string, Source[], PageState, boolean]>)('the page offers the DNS apply: %s', (_, sources, page, expected) => {
    expect(pageOffersDNSApply(sources, page)).toBe(expected);
  });
});

describe('in English', () => {
  afterEach(() => resetLanguageStateForTest());

  // Each Chinese label keeps its own meaning in English, and the history's marks read alike.
  it('tells the running version from the button of a source already running, and names what is deleted', async () => {
    await loadLanguageTable('en');
    applyLanguage('en');
    const running = source({ applied: true });
    expect(translate(sourcePill(running, state()))).toBe('Running version');
    expect(translate(applyLabel(running, state({ running: true })))).toBe('Already running');
    expect(historyText([{ digest: 'a'.repeat(64), applied: true }, { digest: 'b'.repeat(64), desired: true }]))
      .toBe('aaaaaaaa (Running) · bbbbbbbb (Pending)');
    expect(translate('删除来源“{{name}}”？', { name: 'Main' })).toBe('Delete source “Main”?');
  });
});
