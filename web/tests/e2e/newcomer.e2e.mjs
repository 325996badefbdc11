// What a new user meets in make run, in make run's own arrangement (the shared install_product: the
// control service as an unprivileged user reading the installed files through their group): a real
// profile from the corpus imported through the sources page and applied to the running gateway, and
// a sign-in link that died before it was opened, whose page tells the way to a new one. Run inside
// the rig (ctest webui_rig_newcomer_e2e):
//   testing/rig/rig --net -- env NIMBREL_BINARY_DIR=... NIMBREL_SOURCE_DIR=... node --test tests/e2e/newcomer.e2e.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { keepEvidence, launchChromium, openPage, screenshot, waitReady } from './browser.mjs';
import { gatewayFolder, notification, sh, skipOutsideRig, sleep, startProduct, stateLabel, waitStep } from './rig.mjs';

// A real profile whose groups and nodes carry emoji (flags, symbols), as most served ones do; the
// repository keeps the corpus copy with the YAML layer's tests.
const corpusProfile = join(process.env.NIMBREL_SOURCE_DIR ?? '', 'internal/yaml/testdata/roundtrip/providers-tun.yaml');
const adminGID = 4242;

describe('make run as a new user meets it', { skip: skipOutsideRig }, () => {
  let folder;
  let product;
  let browser;
  let tab;
  let printedLink;
  let printedAt;

  const card = (name) => tab.page.locator(`article[aria-label="${name}"]`);
  const setLanguage = async (language) => {
    const reply = await product.call('PUT', '/api/v1/ui-preferences', { language });
    assert.equal(reply.status, 200, await reply.text());
  };
  // Every page of both languages shows no error: no banner, no failed notice, the service reachable.
  const assertNoError = async (page, where) => {
    await sleep(500);
    const errors = await page.locator('.banner.error, .notification.error').allInnerTexts();
    assert.deepEqual(errors, [], `${where}: an error is shown`);
    assert.doesNotMatch(await page.locator('.sidebar-foot').innerText(), /服务不可达|Service unreachable/, where);
  };

  before(async () => {
    sh('ip link set en0 down && ip link set en0 name en7 && ip link set en7 up && '
      + 'ip link add en0 type veth peer name wan0 && ip link set wan0 up && '
      + 'ip addr add 192.168.1.23/24 dev en0 && ip link set en0 up');
    folder = gatewayFolder();
    product = await startProduct(folder);
    // The link the user is shown at the start, opened only after the first steps, as after a long
    // first build.
    printedLink = await product.bootstrapLink('dashboard');
    printedAt = Date.now();
    browser = await launchChromium();
    tab = await openPage(browser);
    // The product's confirmations (the start of the gateway) are answered yes, as the user would.
    tab.page.on('dialog', (dialog) => void dialog.accept());
    await tab.page.goto(await product.bootstrapLink('sources'));
    await waitReady(tab.page);
  });
  after(async () => {
    await product?.call('POST', '/api/v1/gateway/stop', undefined, { 'Idempotency-Key': 'newcomer-stop' }).catch(() => {});
    await browser?.close();
    await product?.stop();
    folder?.remove();
  });

  // A failed step leaves the page and both services' logs behind.
  const withEvidence = (name, body) => async () => {
    try {
      await body();
    } catch (error) {
      await keepEvidence(tab, name, `nimbrel-control:\n${folder.log('control.log').slice(-6000)}\n\nnimbrel-helper:\n${folder.log('helper.log').slice(-6000)}`);
      throw error;
    }
  };

  test('a corpus profile imported on the sources page is applied to the running gateway and reloaded', withEvidence('newcomer-apply-failed', async () => {
    const { page } = tab;
    await page.locator('input[type="file"][accept=".yaml,.yml,text/yaml"]').first()
      .setInputFiles({ name: 'providers-tun.yaml', mimeType: 'text/yaml', buffer: readFileSync(corpusProfile) });
    await notification(page, '草稿已导入').waitFor({ timeout: 30000 });
    await card('providers-tun.yaml').locator('.src-pill', { hasText: '结构有效' }).waitFor();

    // The gateway starts from its network page.
    await page.getByRole('link', { name: '网络设置' }).click();
    await waitStep(page, '启动独立下游 LAN');
    await page.locator('#gateway-control').click();
    await page.getByRole('status', { name: '网关运行状态' }).filter({ hasText: '运行中' }).waitFor({ timeout: 120000 });

    await page.getByRole('link', { name: '代理与规则源' }).click();
    const apply = card('providers-tun.yaml').getByRole('button', { name: '校验、应用并重载' });
    await apply.waitFor({ timeout: 20000 });
    await apply.click();
    const dialog = page.getByRole('dialog', { name: '应用订阅并重载网关？' });
    await dialog.getByRole('button', { name: '确认应用并重载' }).click();
    // The service reads the configuration the helper rewrote, so it sees the reload it asked for:
    // neither "set for next start" nor a configuration it may not read.
    const applied = notification(page, '应用并重载网关成功');
    const wrong = notification(page, '已设为下次启动版本').or(page.locator('.banner.error, .notification.error'));
    await applied.or(wrong).first().waitFor({ timeout: 120000 });
    assert.deepEqual(await wrong.allInnerTexts(), []);
    await applied.waitFor();
    await card('providers-tun.yaml').locator('.src-pill', { hasText: '运行版本' }).waitFor();
    const config = statSync(folder.config);
    assert.deepEqual([config.uid, config.gid, config.mode & 0o7777], [0, adminGID, 0o640], 'config.yaml after the apply');
    assert.match(readFileSync(folder.config, 'utf8'), /profile_mode: "imported"/);
    const profile = readFileSync(folder.config, 'utf8').match(/\n  profile: "([^"]+)"/)[1];
    assert.equal(statSync(profile).gid, adminGID, 'the imported profile keeps the group of its folder');
    await screenshot(page, 'newcomer-sources-applied');

    // A Tailscale settings save rewrites the same file and answers what it saved.
    const current = await product.json('/api/v1/tailscale');
    const saved = await product.call('PUT', '/api/v1/tailscale', current.settings, { 'If-Match': `"${current.revision}"` });
    assert.equal(saved.status, 200, await saved.text());
    assert.equal((await product.call('GET', '/api/v1/overview')).status, 200);
    assert.equal(statSync(folder.config).gid, adminGID, 'config.yaml after the Tailscale save');

    await page.getByRole('link', { name: '总览' }).click();
    await stateLabel(page).filter({ hasText: '正在运行' }).waitFor({ timeout: 30000 });
    await assertNoError(page, 'dashboard');
    await screenshot(page, 'newcomer-dashboard-applied-zh');
    await page.getByRole('link', { name: '策略' }).click();
    await page.getByText('🚀 Proxies').first().waitFor({ timeout: 30000 });
    await assertNoError(page, 'policies');
    await screenshot(page, 'newcomer-policies-applied-zh');

    await setLanguage('en');
    try {
      await page.goto(`${product.base}/dashboard`);
      await waitReady(page);
      await page.getByRole('status', { name: 'Gateway status' }).filter({ hasText: 'Running' }).waitFor({ timeout: 30000 });
      await assertNoError(page, 'English dashboard');
      await screenshot(page, 'newcomer-dashboard-applied-en');
    } finally {
      await setLanguage('system');
    }
  }));

  test('a sign-in link that died before it was opened tells the way to a new one, which signs in', async () => {
    const late = 31000 - (Date.now() - printedAt);
    if (late > 0) await sleep(late);
    for (const { locale, title, name, size } of [
      { locale: 'zh-CN', title: '登录链接无效或已过期', name: 'zh' },
      { locale: 'en-US', title: 'Bootstrap link is invalid or expired', name: 'en' },
      { locale: 'zh-CN', title: '登录链接无效或已过期', name: 'zh-phone', size: { width: 390, height: 844 } },
    ]) {
      const { context, page } = await openPage(browser, { locale, ...size });
      try {
        // The printed link has expired; opened again it is used up too.
        const dead = await page.goto(printedLink);
        assert.equal(dead.status(), 401);
        await page.getByRole('heading', { name: title }).waitFor();
        assert.match(await page.locator('main').innerText(), /macOS/);
        await screenshot(page, `newcomer-link-expired-${name}`);

        // Following the page: the command it names, run as root (sudo is not needed, nor always there).
        const command = (await page.locator('main code').innerText()).trim();
        assert.match(command, /^sudo \/run\/nimbrel-run\.\w+\/new-link$/);
        const fresh = execFileSync(command.replace(/^sudo /, ''), { encoding: 'utf8', timeout: 30000 }).trim();
        assert.match(fresh, /^http:\/\/127\.0\.0\.1:\d+\/bootstrap\?code=[0-9a-f]{48}$/);
        await page.goto(fresh);
        await waitReady(page);
        assert.equal(new URL(page.url()).pathname, '/dashboard');
        await page.locator('.dash-header').waitFor({ timeout: 30000 });
      } finally {
        await context.close();
      }
    }
  });
});
