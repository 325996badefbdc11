// Browser tests of the sources page on a simulated Mac (run by sources-rig.sh inside testing/rig):
// the real control service and root helper installed and started as make run does, a gateway with
// the real dnsmasq and the stand-in proxy core, and a subscription served over HTTPS by a host the
// service reaches by name and trusts through the system's store. Each test continues from the one
// before, as a user would.
//   NIMBREL_BINARY_DIR=... NIMBREL_SOURCE_DIR=... node --test tests/e2e/sources.e2e.mjs
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { after, afterEach, before, describe, test } from 'node:test';
import { keepEvidence, launchChromium, openPage, screenshot, waitReady } from './browser.mjs';
import { gatewayFolder, startProduct } from './rig.mjs';

const env = process.env;
const ready = env.NIMBREL_RIG === '1' && env.NIMBREL_SOURCES_ROOT && env.NIMBREL_BINARY_DIR && env.NIMBREL_SOURCE_DIR;

const profileV1 = 'proxies:\n  - {name: hk-1, type: direct}\n  - {name: jp-1, type: direct}\nproxy-groups:\n  - {name: Auto, type: select, proxies: [hk-1, jp-1]}\nrules:\n  - MATCH,Auto\n';
const profileV2 = 'proxies:\n  - {name: hk-1, type: direct}\n  - {name: sg-1, type: direct}\nproxy-groups:\n  - {name: Auto, type: select, proxies: [hk-1, sg-1]}\n  - {name: Media, type: select, proxies: [sg-1]}\nrules:\n  - DOMAIN-SUFFIX,example.com,Media\n  - MATCH,Auto\n';
const spare = 'proxies:\n  - {name: spare-1, type: direct}\nproxy-groups:\n  - {name: Spare, type: select, proxies: [spare-1]}\nrules:\n  - MATCH,Spare\n';
const b64 = (text) => Buffer.from(text).toString('base64');
// One share link of each kind the overlay editor reads.
const shareLinks = [
  `ss://${b64('aes-256-gcm:gui-pass')}@198.51.100.7:8388#SS%20Tokyo`,
  `vmess://${b64(JSON.stringify({ ps: 'VMess HK', add: 'hk.example.com', port: '443', id: '0b1f4e52-4c5c-4a3a-9d8e-1b2c3d4e5f60', net: 'ws', path: '/ray', host: 'cdn.example.com', tls: 'tls' }))}`,
  'vless://3c9f8e2a-1111-4222-8333-444455556666@203.0.113.9:443?security=reality&sni=www.example.com&fp=chrome&pbk=Qm9vbS1wdWJsaWMta2V5&sid=ab12&flow=xtls-rprx-vision#VLESS%20Reality',
  'trojan://gui-pass@trojan.example.com:443?sni=front.example.com#Trojan%20SG',
  'hy2://gui-pass@hy.example.com:8443?insecure=1&obfs=salamander&obfs-password=ob#HY2%20Insecure',
  'http://user:pw@proxy.example.com:3128#Office%20HTTP',
  'socks://alice:secret@192.0.2.10:1080#SOCKS%20Home',
];

// Endpoints that this build of the control service does not have yet answer 501; refused requests
// a test provokes on purpose show up as failed loads too.
const pageFaults = (problems, allowed = []) =>
  problems.filter((p) => !/status of 501 \(Not Implemented\)/.test(p) && !allowed.some((a) => p.includes(a)));

function startSubscription() {
  let body = profileV1;
  const requests = [];
  const server = createServer({ cert: readFileSync(env.NIMBREL_SUB_CERT), key: readFileSync(env.NIMBREL_SUB_KEY) }, (req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/yaml' });
    res.end(body);
  });
  return new Promise((done) =>
    server.listen(0, env.NIMBREL_SUB_ADDRESS, () =>
      done({
        port: server.address().port,
        requests,
        serve: (text) => (body = text),
        close: () => new Promise((r) => server.close(r)),
      }),
    ),
  );
}

describe('sources page on a simulated Mac', { skip: !ready && 'needs the rig (testing/rig --net, sources-rig.sh) and the built programs' }, () => {
  let browser;
  let folder;
  let control;
  let subscription;
  let configPath;
  let tab;
  const card = (name) => tab.page.locator(`article[aria-label="${name}"]`);
  const notification = (title) => tab.page.locator('.notification', { hasText: title });

  before(async () => {
    folder = gatewayFolder();
    configPath = folder.config;
    control = await startProduct(folder);
    subscription = await startSubscription();
    browser = await launchChromium();
    tab = await openPage(browser);
    await tab.page.goto(await control.bootstrapLink('sources'));
    await waitReady(tab.page);
  });
  // Each test continues from the page the one before left, so the first failure is the one to read.
  afterEach(async (t) => {
    if (t.passed || !tab) return;
    const name = `sources-failed-${t.name.replace(/\W+/g, '-').slice(0, 60)}`;
    await keepEvidence(tab, name, `nimbrel-control's log ends:\n${control?.log().slice(-8000)}\n\nnimbrel-helper's log ends:\n${folder?.log('helper.log').slice(-8000)}`);
  });
  after(async () => {
    // A stop that never answers would hold the test until its time-out with no word of why.
    const stopped = !control || await Promise.race([
      control.call('POST', '/api/v1/gateway/stop', undefined, { 'Idempotency-Key': 'sources-e2e-stop' })
        .then(() => true, () => true),
      new Promise((resolve) => setTimeout(() => resolve(false), 60000).unref()),
    ]);
    try {
      await browser?.close();
      await subscription?.close();
      await control?.stop();
    } finally {
      folder?.remove();
    }
    assert.ok(stopped, 'POST /api/v1/gateway/stop did not answer within 60 s');
  });

  // The Tailscale card above the import form reads its record and asks the Mac's client, which is
  // slow on a busy machine: whenever those answer, the form stays where the user is about to click.
  test('the import form holds still while the Tailscale card reads', async () => {
    const views = [
      { name: 'wide', width: 1280, height: 800, locale: 'zh-CN' },
      { name: 'narrow', width: 390, height: 844, locale: 'en-US' },
    ];
    for (const view of views) {
      const viewed = await openPage(browser, view);
      const { page } = viewed;
      try {
        const held = [];
        let released = false;
        await page.route(/\/api\/v1\/tailscale(\/discovery)?(\?.*)?$/, (route) =>
          released ? route.continue() : new Promise((go) => held.push(go)).then(() => route.continue()));
        await page.goto(await control.bootstrapLink('sources'));
        await waitReady(page);
        const submit = page.locator('.src-import-url button[type="submit"]');
        await submit.waitFor();
        for (let i = 0; held.length < 2 && i < 300; i++) await new Promise((r) => setTimeout(r, 50));
        assert.equal(held.length, 2, `${view.name}: the card's record and discovery reads were not both held`);
        const before = await submit.boundingBox();
        await screenshot(page, `sources-tailscale-reading-${view.name}`);

        const discovered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/tailscale/discovery');
        released = true;
        for (const go of held) go();
        await page.locator('.tailscale-card .identity:not([aria-busy])').waitFor();
        await discovered;
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.deepEqual(await submit.boundingBox(), before, `${view.name}: the import button moved when the card's reads answered`);
        await screenshot(page, `sources-tailscale-read-${view.name}`);
        assert.deepEqual(pageFaults(viewed.problems), []);
      } finally {
        await viewed.context.close();
      }
    }
  });

  test('imports an HTTPS subscription as a draft and shows what it holds', async () => {
    const { page } = tab;
    await page.waitForSelector('text=尚未导入任何来源');
    // The form no longer moves when the Tailscale card's reads answer (the test before checks that);
    // waiting for them still keeps this import from racing them.
    await page.locator('.tailscale-card .identity:not([aria-busy])').waitFor();
    await page.getByLabel('来源名称（可选）').fill('Sub');
    await page.getByLabel('订阅地址').fill(`https://alice:pw@sub.test:${subscription.port}/sub?token=gui-secret`);
    await page.getByRole('button', { name: '导入为草稿' }).click();
    await notification('草稿已导入').waitFor();
    await card('Sub').locator('.src-pill', { hasText: '结构有效' }).waitFor();
    assert.equal(subscription.requests.at(-1), '/sub?token=gui-secret');
    const text = await card('Sub').innerText();
    assert.match(text, new RegExp(`https://sub\\.test:${subscription.port}/sub`));
    assert.doesNotMatch(text, /gui-secret|alice/);
    assert.equal(await card('Sub').locator('.src-counts dd').allInnerTexts().then((v) => v.join(' ')), '1 0 1 1');
    await screenshot(page, 'sources-imported');
    assert.deepEqual(pageFaults(tab.problems), []);
  });

  test('a refresh after the subscription changed shows the names that came and went', async () => {
    const { page } = tab;
    subscription.serve(profileV2);
    await card('Sub').getByRole('button', { name: '刷新草稿' }).click();
    await notification('草稿已刷新').waitFor();
    await card('Sub').locator('.src-diff', { hasText: 'proxy +1/-1 · group +1/-0 · rules +1' }).waitFor();
    assert.match(await card('Sub').locator('.src-history').innerText(), /^历史：[0-9a-f]{8}$/);
    assert.equal(await card('Sub').locator('.src-counts dd').allInnerTexts().then((v) => v.join(' ')), '2 0 2 2');
    await screenshot(page, 'sources-refreshed');
  });

  test('applies the source to the running gateway', async () => {
    const { page } = tab;
    // The operation tracker asks for the apply's operation as the request leaves; the service
    // creates it a moment later, and answers 404 until then.
    const missing = [];
    page.on('response', (r) => r.status() === 404 && missing.push(new URL(r.url()).pathname));
    const started = await control.call('POST', '/api/v1/gateway/start', undefined, { 'Idempotency-Key': 'sources-e2e-start' });
    const startText = await started.text();
    assert.equal(started.status, 202, startText);
    const operation = JSON.parse(startText).id;
    for (let i = 0; i < 240; i++) {
      const record = await (await control.call('GET', `/api/v1/operations/${operation}`)).json();
      if (record.state === 'failed') assert.fail(`gateway start failed: ${record.error}\n${folder.log('helper.log')}`);
      if (record.state === 'succeeded') break;
      await new Promise((r) => setTimeout(r, 250));
    }
    const apply = card('Sub').getByRole('button', { name: '校验、应用并重载' });
    await apply.waitFor({ timeout: 20000 });
    await apply.click();
    const dialog = page.getByRole('dialog', { name: '应用订阅并重载网关？' });
    await dialog.waitFor();
    await screenshot(page, 'sources-apply-dialog');
    await dialog.getByRole('button', { name: '确认应用并重载' }).click();
    await notification('应用并重载网关成功').waitFor({ timeout: 120000 });
    await card('Sub').locator('.src-pill', { hasText: '运行版本' }).waitFor();
    assert.equal(await card('Sub').getByRole('button', { name: '已运行' }).isDisabled(), true);
    assert.equal(await card('Sub').getByRole('button', { name: '删除来源' }).isDisabled(), true);
    assert.match(readFileSync(configPath, 'utf8'), /profile_mode: "imported"/);
    await screenshot(page, 'sources-applied');
    assert.deepEqual(missing.filter((p) => !p.startsWith('/api/v1/operations/')), []);
    assert.deepEqual(pageFaults(tab.problems, missing.length ? ['status of 404 (Not Found)'] : []), []);
  });

  test('the policies page lists the applied profile\'s groups in its own order', async () => {
    const second = await tab.context.newPage();
    const { language: before } = await (await control.call('GET', '/api/v1/ui-preferences')).json();
    try {
      for (const [language, width, height] of [['zh-Hans', 1280, 800], ['en', 390, 844]]) {
        await control.call('PUT', '/api/v1/ui-preferences', { language });
        await second.setViewportSize({ width, height });
        await second.goto(`${control.base}/policies`);
        await waitReady(second);
        await second.locator('.policy-group[data-group="GLOBAL"]').waitFor({ timeout: 30000 });
        await second.waitForFunction(() => !document.querySelector('.state-connecting'));
        // By name the core would give Auto, GLOBAL, Media; the profile says Auto, then Media.
        const order = await second.locator('.policy-group[data-group]').evaluateAll((cards) => cards.map((c) => c.dataset.group));
        assert.deepEqual(order, ['Auto', 'Media', 'GLOBAL']);
        await screenshot(second, `policies-profile-order-${language === 'en' ? 'en' : 'zh'}-${width}x${height}`);
      }
    } finally {
      await control.call('PUT', '/api/v1/ui-preferences', { language: before });
      await second.close();
    }
  });

  test('an overlay saved from a stale second tab gets the conflict', async () => {
    const first = tab.page;
    const second = await tab.context.newPage();
    await second.goto(`${control.base}/sources`);
    await waitReady(second);
    for (const page of [first, second]) {
      await page.locator('#profile-overlay > summary').click();
      await page.locator('#profile-overlay .src-savebar').waitFor();
    }
    await first.getByRole('switch', { name: '全局应用' }).click();
    await first.getByRole('button', { name: '保存附加配置草稿' }).click();
    await notification('草稿已保存').waitFor();
    await second.getByRole('switch', { name: '全局应用' }).click();
    await second.getByRole('button', { name: '保存附加配置草稿' }).click();
    const refused = second.locator('.notification', { hasText: '附加配置未完成' });
    await refused.waitFor();
    assert.match(await refused.innerText(), /global profile overlay changed while it was being edited; reload and try again/);
    await second.locator('#profile-overlay .src-dirty').waitFor();
    await screenshot(second, 'sources-overlay-conflict');
    await second.close();
  });

  test('adds a proxy from a share link of each kind, and the service takes them', async () => {
    const { page } = tab;
    const overlay = page.locator('#profile-overlay');
    await overlay.getByLabel('分享链接').fill(['ftp://not-a-proxy', 'vless://u@v.example.com'].join('\n'));
    await overlay.getByRole('button', { name: '解析并添加' }).click();
    await overlay.locator('.src-errors', { hasText: '第 1 行：不支持 ftp 分享链接。' }).waitFor();
    assert.match(await overlay.locator('.src-errors').innerText(), /第 2 行：分享链接缺少有效端口。/);
    assert.equal(await overlay.locator('.src-proxies li').count(), 0);

    await overlay.getByLabel('分享链接').fill(shareLinks.join('\n'));
    await overlay.getByRole('button', { name: '解析并添加' }).click();
    await overlay.locator('.src-proxies li').nth(shareLinks.length - 1).waitFor();
    const items = await overlay.locator('.src-proxies li > span:first-child').allInnerTexts();
    assert.deepEqual(items.map((t) => t.split(' · ').slice(0, 2).join(' · ')), [
      'SS Tokyo · ss',
      'VMess HK · vmess',
      'VLESS Reality · vless',
      'Trojan SG · trojan',
      'HY2 Insecure · hysteria2',
      'Office HTTP · http',
      'SOCKS Home · socks5',
    ]);
    const warned = overlay.locator('.src-proxies li', { has: page.locator('.src-warning') });
    assert.equal(await warned.count(), 1);
    assert.match(await warned.innerText(), /HY2 Insecure/);
    // The test before saved a draft too: its notice (for 6 s) and the pending pill are on the page
    // already, so only the save's own answer tells that this one has landed.
    const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/v1/profile-overlay');
    await overlay.getByRole('button', { name: '保存附加配置草稿' }).click();
    assert.equal((await saved).status(), 200);
    await notification('草稿已保存').nth(-1).waitFor();
    await overlay.locator('.src-pill', { hasText: '草稿待应用' }).waitFor();
    const stored = await (await control.call('GET', '/api/v1/profile-overlay')).json();
    assert.deepEqual(stored.document.proxies.add.map((p) => p.name), ['SS Tokyo', 'VMess HK', 'VLESS Reality', 'Trojan SG', 'HY2 Insecure', 'Office HTTP', 'SOCKS Home']);
    await card('Sub').locator('.src-pill', { hasText: '附加配置待应用' }).waitFor();
    await card('Sub').getByRole('button', { name: '应用附加配置并重载' }).waitFor();
    await overlay.scrollIntoViewIfNeeded();
    await screenshot(page, 'sources-overlay-share-links');
  });

  test('edits, saves and previews the custom DNS draft', async () => {
    const { page } = tab;
    await page.goto(`${control.base}/sources#custom-dns`);
    await waitReady(page);
    const editor = page.locator('#custom-dns');
    await editor.locator('textarea').waitFor();
    assert.equal(await editor.getAttribute('open'), '');
    await editor.getByRole('switch', { name: '启用自定义 DNS' }).click();
    await editor.locator('textarea').fill('hosts:\n  nas.home.arpa: 192.168.50.20\ndns:\n  nameserver-policy:\n    "+.corp.example.com": 10.20.0.53\n');
    await editor.locator('.src-pill', { hasText: '有未保存的修改' }).waitFor();
    assert.equal(await card('Sub').getByRole('button', { name: '应用附加配置并重载' }).isDisabled(), true);
    await editor.getByRole('button', { name: '保存草稿' }).click();
    await notification('草稿已保存').nth(-1).waitFor();
    await editor.locator('.src-pill', { hasText: '未应用修改' }).waitFor();
    assert.match(await editor.locator('summary').first().innerText(), /1 个映射 · 1 个上游策略/);
    await card('Sub').getByRole('button', { name: '应用配置与 DNS 并重载' }).waitFor();
    await editor.getByRole('button', { name: '预览' }).click();
    // The preview runs in the root helper; where this build does not serve it yet, the page says so.
    const shown = editor.locator('.src-dns-preview');
    const refused = page.locator('.notification', { hasText: '操作未完成' });
    await shown.or(refused).first().waitFor({ timeout: 60000 });
    if (await shown.count()) assert.match(await shown.innerText(), /nas\.home\.arpa/);
    await editor.scrollIntoViewIfNeeded();
    await screenshot(page, 'sources-custom-dns');
  });

  test('deletes an unused source and keeps the running one', async () => {
    const { page } = tab;
    await page.locator('input[type="file"][accept=".yaml,.yml,text/yaml"]').first().setInputFiles({ name: 'spare.yaml', mimeType: 'text/yaml', buffer: Buffer.from(spare) });
    await notification('草稿已导入').nth(-1).waitFor();
    await card('spare.yaml').waitFor();
    await card('spare.yaml').getByRole('button', { name: '删除来源' }).click();
    const dialog = page.getByRole('dialog', { name: '删除来源“spare.yaml”？' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: '确认删除来源' }).click();
    await notification('来源已删除').waitFor();
    await card('spare.yaml').waitFor({ state: 'detached' });
    await card('Sub').waitFor();
    const listed = await (await control.call('GET', '/api/v1/sources')).json();
    assert.deepEqual(listed.sources.map((s) => s.name), ['Sub']);
    assert.equal(existsSync(configPath), true);
  });

  test('an import that fails its structure check is announced as failed, with the reason', async () => {
    const { page } = tab;
    const picker = page.locator('input[type="file"][accept=".yaml,.yml,text/yaml"]').first();
    const cases = [
      ['broken.yaml', 'not: [valid\n', /parse (YAML|mihomo profile)/],
      ['list.yaml', '- a\n- b\n', /top-level YAML must be a mapping/],
    ];
    for (const [name, text, reason] of cases) {
      await picker.setInputFiles({ name, mimeType: 'text/yaml', buffer: Buffer.from(text) });
      const notice = page.locator('.notification.error', { hasText: `${name} 已导入为草稿，但未通过结构校验` });
      await notice.waitFor();
      assert.match(await notice.innerText(), /结构校验失败/);
      assert.match(await notice.innerText(), reason);
      await card(name).locator('.src-checks li.bad', { hasText: '结构校验失败' }).waitFor();
      assert.equal(await notification('草稿已导入').filter({ hasText: name }).count(), 0);
    }
    await screenshot(page, 'sources-import-invalid');
  });

  test('reads in English', async () => {
    const english = await openPage(browser, { locale: 'en-US' });
    await english.page.goto(await control.bootstrapLink('sources'));
    await waitReady(english.page);
    await english.page.locator('article[aria-label="Sub"] .src-pill').waitFor();
    await english.page.waitForSelector('text=Add a profile source');
    await english.page.waitForSelector('.status-button:not(.state-connecting)');
    await english.page.waitForTimeout(300);
    await screenshot(english.page, 'sources-english');
    assert.deepEqual(pageFaults(english.problems), []);
    await english.context.close();
  });
});
