// Browser tests against the real product on the simulated Mac: headless chromium drives the real
// nimbrel-control, which carries every privileged step to the real nimbrel-helper (real dnsmasq,
// stand-in proxy core). The dashboard's way to start and stop the gateway, a LAN device with its
// traffic, the connections page filtered to it, a start that fails at a step, and where the notices
// of these lie. Run inside the rig
// (ctest webui_rig_gateway_e2e):
//   testing/rig/rig --net -- env NIMBREL_BINARY_DIR=... NIMBREL_SOURCE_DIR=... node --test tests/e2e/gateway.e2e.mjs
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot, waitReady } from './browser.mjs';
import { noticeRecord, noticeSeen, watchNotices } from './notices.mjs';
import {
  coreConnection, deviceLease, deviceNetns, gatewayFolder, macState, notification, rigBrowser, setMacFaults, sh, skipOutsideRig,
  sleep, startProduct, stateLabel, waitStep,
} from './rig.mjs';

const { signIn } = rigBrowser();

const sizes = [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 390, height: 844 }];
const headerAction = '.dash-header .nb-button';
const field = '[data-notice-guard="field"]';
// Waits until the notice recorder has compared `selector` with a notice on screen.
const compared = (page, selector) => page.waitForFunction((s) => window.__notices.record.compared[s] > 0, selector);

// Opens a page through the navigation, as a user would: at a phone's width it sits in the menu.
async function navigateTo(page, label) {
  const menu = page.locator('.topbar .menu-button');
  if (await menu.isVisible()) await menu.click();
  await page.locator('.nav-list a', { hasText: label }).click();
}

// Every page as a user meets it, in both languages at both sizes, kept as screenshots to look at.
const tourLanguages = [['zh-Hans', 'zh'], ['en', 'en']];
async function tour(product, page, label, paths) {
  for (const [language, short] of tourLanguages) {
    await product.call('PUT', '/api/v1/ui-preferences', { language });
    for (const size of sizes) {
      await page.setViewportSize({ width: size.width, height: size.height });
      for (const path of paths) {
        await page.goto(new URL(`/${path}`, page.url()).href);
        await waitReady(page);
        await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
        // The pages read their data after the first frame; a moment lets the readings land.
        await sleep(1500);
        const name = `tour-${label}-${path}-${short}-${size.width}x${size.height}`;
        await screenshot(page, name);
        // What lies further down is shown too: a table, the operation records.
        let below = null;
        for (const selector of ['#gateway-control', '#operations-title', 'table']) {
          if (!below && await page.locator(selector).count()) below = page.locator(selector).first();
        }
        if (below) {
          await below.evaluate((element) => element.scrollIntoView({ block: 'start' }));
          await screenshot(page, `${name}-below`);
        }
        // The registration form with what the gateway has seen on the LAN.
        if (path === 'devices') {
          await page.locator('button.nb-button', { hasText: language === 'en' ? 'Register device' : '登记新设备' }).first().click();
          const form = page.locator('.registration');
          await form.waitFor();
          await form.evaluate((element) => element.scrollIntoView({ block: 'start' }));
          const fixed = form.locator('label.field', { hasText: language === 'en' ? 'Fixed IPv4' : '固定 IPv4' }).locator('input');
          assert.equal(await fixed.getAttribute('placeholder'), '192.168.50.20');
          await screenshot(page, `${name}-register`);
        }
      }
    }
  }
  await product.call('PUT', '/api/v1/ui-preferences', { language: 'zh-Hans' });
  await page.setViewportSize({ width: sizes[0].width, height: sizes[0].height });
  await page.goto(new URL('/dashboard', page.url()).href);
  await waitReady(page);
}

describe('the gateway from the dashboard, on the simulated Mac', { skip: skipOutsideRig }, () => {
  let folder;
  let product;
  let macBefore;
  const deviceMAC = '02:00:00:00:00:42';

  before(async () => {
    // The sample Mac: the rig's LAN link becomes the USB port en7; Wi-Fi en0 goes upstream.
    sh('ip link set en0 down && ip link set en0 name en7 && ip link set en7 up && '
      + 'ip link add en0 type veth peer name wan0 && ip link set wan0 up && '
      + 'ip addr add 192.168.1.23/24 dev en0 && ip link set en0 up');
    folder = gatewayFolder();
    macBefore = macState();
    product = await startProduct(folder);
  });
  after(async () => {
    await product?.stop();
    folder?.remove();
  });

  // The error names the field the user changed; the user brings it into view to mend it, then goes
  // to the dashboard with the error still open.
  for (const size of sizes) {
    test(`an error about a field leaves the field and the dashboard's Start/Stop free, ${size.width}x${size.height}`, async () => {
      const { context, page } = await signIn(product, 'network', size);
      const input = page.locator('label.field', { has: page.locator('code', { hasText: 'gateway.lan_ip' }) }).locator('input');
      await input.evaluate((element) => {
        element.dataset.noticeGuard = 'field';
      });
      await watchNotices(page, [field, headerAction]);
      await input.fill('192.168.50');
      await page.getByRole('button', { name: '保存网络配置', exact: true }).click();
      const error = notification(page, '保存网络配置失败');
      await error.waitFor({ timeout: 30000 });
      assert.match(await error.innerText(), /gateway\.lan_ip/);
      await input.scrollIntoViewIfNeeded();
      await compared(page, field);
      await screenshot(page, `notice-form-error-${size.name}`);

      await navigateTo(page, '总览');
      await compared(page, headerAction);
      await screenshot(page, `notice-dashboard-${size.name}`);
      const record = await noticeRecord(page);
      assert.deepEqual(record.notices.map((n) => `${n.tone} ${n.title}`), ['error 保存网络配置失败']);
      assert.deepEqual(record.overlaps, []);
      await context.close();
    });
  }

  test('start from the dashboard, a device with growing traffic, its connections, then stop with the Mac restored', async () => {
    const { context, page, problems } = await signIn(product, 'dashboard');
    await assert.doesNotReject(stateLabel(page).filter({ hasText: '已停止' }).waitFor());
    await screenshot(page, 'dashboard-stopped');
    // While stopped the device list is read too: the Mac's row stands there, not a loading text.
    await page.getByRole('row').filter({ hasText: '本机 Mac' }).waitFor({ timeout: 15000 });
    assert.doesNotMatch(await page.locator('.active-devices').innerText(), /正在读取设备流量/);
    await tour(product, page, 'stopped', ['dashboard', 'policies', 'diagnostics']);

    // A slow pf load keeps the start in one phase long enough to be seen, well inside the 5 s limit
    // the gateway gives the command. State events come every 2 s, and the one that falls as the start
    // begins may rightly say "confirming again" (the reading raced the start): the start has to
    // outlast the next one too, or "starting" is never shown.
    setMacFaults([{ command: 'pfctl', args_contain: ['-f'], sleep_ms: 3000 }]);
    await page.getByRole('button', { name: '启动网关', exact: true }).click();
    await page.waitForURL('**/network');
    await waitStep(page, '启动独立下游 LAN');
    await watchNotices(page, ['#gateway-control', headerAction]);
    await page.locator('#gateway-control').click();
    const seen = new Set();
    for (let i = 0; i < 600; i++) {
      const detail = await page.locator('.status-button').innerText().catch(() => '');
      const progress = await page.locator('.progress-card').innerText().catch(() => '');
      seen.add(`${detail} ${progress}`.replace(/\s+/g, ' '));
      if (/正在运行/.test(detail)) break;
      await sleep(100);
    }
    setMacFaults([]);
    const shown = [...seen].join(' | ');
    assert.match(shown, /正在启动/, shown);
    assert.match(shown, /应用网关防火墙规则/, shown);
    assert.match(shown, /正在运行/, shown);
    // The sidebar never calls the state unknown while the progress card shows this start under way.
    assert.ok(![...seen].some((s) => /状态暂不可用.*进行中/.test(s)), shown);
    // The success note closes itself after a few seconds; the control's state is what lasts.
    await page.getByRole('status', { name: '网关运行状态' }).filter({ hasText: '运行中' }).waitFor({ timeout: 60000 });

    // One start, one notice: the page's, never beside the progress card's "finished", and lying
    // over none of the controls it reports on.
    await noticeSeen(page, '启动网关成功');
    await page.getByRole('link', { name: '总览' }).click();
    await stateLabel(page).filter({ hasText: '正在运行' }).waitFor();
    const notices = await noticeRecord(page);
    assert.deepEqual(notices.notices.map((n) => `${n.tone} ${n.title}`), ['success 启动网关成功'], JSON.stringify(notices));
    assert.ok(notices.notices[0].frames > 0, 'the notice was painted');
    assert.equal(notices.finishedFrames, 0, 'the progress card\'s "finished" was painted for a start the page reports');
    assert.deepEqual(notices.overlaps, []);
    assert.ok(notices.compared['#gateway-control'] > 0, 'the stack was measured beside the control that started');

    // The device takes its lease from the gateway's dnsmasq and appears on the dashboard.
    sh(`ip netns exec ${deviceNetns} ip link set eth0 address ${deviceMAC}`);
    const ip = deviceLease('eth0');
    assert.match(ip, /^192\.168\.50\.(1\d\d|200)$/);
    const row = page.getByRole('row').filter({ hasText: '未知设备 02:00:00:…' });
    await row.waitFor({ timeout: 20000 });
    assert.match(await row.innerText(), new RegExp(`DHCP 已验证 · ${deviceMAC}`));

    // The stand-in core reports its connections, the device's growing; the totals follow.
    folder.setCoreConnections([
      coreConnection('dev-1', ip, 'video.example', ['HK-01', 'Proxy'], { upload: 20000, download: 400000 }),
      coreConnection('mac-1', '198.18.0.1', 'mac.example', ['DIRECT']),
    ]);
    const totals = async () => {
      const text = await row.innerText();
      return [...text.matchAll(/累计 ([\d.]+ [KMGT]?B)/g)].map((m) => m[1]);
    };
    await page.waitForFunction(() => [...document.querySelectorAll('tbody tr')].some((r) => r.textContent?.includes('HK-01')), null, { timeout: 20000 });
    const first = await totals();
    let later = first;
    for (let i = 0; i < 40 && later.join() === first.join(); i++) {
      await sleep(500);
      later = await totals();
    }
    assert.notDeepEqual(later, first, 'the device\'s running totals grow');
    assert.match(await row.innerText(), /\d+(\.\d+)? (kB|MB)\/s/);
    await screenshot(page, 'dashboard-running-device');

    // The device's row opens its connections: only its own connection is listed.
    await row.getByRole('button').first().click();
    await page.getByRole('button', { name: /^查看 未知设备 02:00:00:… 的连接$/ }).click();
    await page.waitForURL(/\/connections\?owner=/);
    await page.locator('[data-connection-id="dev-1"]').waitFor({ timeout: 15000 });
    assert.equal(await page.locator('[data-connection-id="mac-1"]').count(), 0);
    await page.getByRole('button', { name: /^全部连接/ }).click();
    await page.locator('[data-connection-id="mac-1"]').waitFor();
    await page.getByRole('button', { name: new RegExp(`^设备 ${ip.replace(/\./g, '\\.')}`) }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-connection-id]').length === 1);
    await screenshot(page, 'connections-device');

    // The same pages in English.
    await page.getByRole('link', { name: '总览' }).click();
    await product.call('PUT', '/api/v1/ui-preferences', { language: 'en' });
    await page.reload();
    await waitReady(page);
    await page.getByRole('status', { name: 'Gateway status' }).filter({ hasText: 'Running' }).waitFor();
    await page.getByRole('row').filter({ hasText: 'Unknown device 02:00:00:…' }).waitFor();
    await screenshot(page, 'dashboard-running-device-en');
    await tour(product, page, 'running', ['dashboard', 'network', 'devices', 'connections', 'policies', 'diagnostics', 'sources']);

    // Stop: the dashboard's button leads to the control at the bottom of the network page.
    await page.getByRole('button', { name: '停止网关', exact: true }).click();
    await page.waitForURL(/\/network#gateway-control-bottom$/);
    await waitStep(page, '停止独立下游 LAN');
    await page.locator('#gateway-control').click();
    await page.getByRole('status', { name: '网关运行状态' }).filter({ hasText: '已停止' }).waitFor({ timeout: 90000 });
    await page.getByRole('link', { name: '总览' }).click();
    await stateLabel(page).filter({ hasText: '已停止' }).waitFor();
    assert.deepEqual(macState(), macBefore, 'the simulated Mac is restored');
    // The operation tracker asks for an operation as it submits it, before the service has recorded
    // it, and allows for the 404 that answers; endpoints not in this build answer 501.
    assert.deepEqual(problems.filter((p) => !/(501 \(Not Implemented\)|404 \(Not Found\))/.test(p)), []);
    await context.close();
  });

  test('a failed start shows the step\'s message and leaves the gateway stopped', async () => {
    const { context, page } = await signIn(product, 'network');
    // pfctl lists every line it could not read: a message far longer than a notice is tall.
    const refused = Array.from({ length: 40 }, (_, i) => `/run/nimbrel/pf.conf:${i + 1}: syntax error\n`).join('');
    setMacFaults([{ command: 'pfctl', args_contain: ['-f'], exit: 1, stderr: `${refused}pfctl: Syntax error in config file: pf rules not loaded\n` }]);
    await waitStep(page, '启动独立下游 LAN');
    await watchNotices(page, ['#gateway-control', headerAction]);
    await page.locator('#gateway-control').click();
    const failed = notification(page, '启动网关失败');
    await failed.waitFor({ timeout: 90000 });
    assert.match(await failed.innerText(), /pf rules not loaded/);
    // The failure's notice and the failed card leave the control free for the next try, and the
    // dashboard's Start/Stop too.
    await compared(page, '#gateway-control');
    setMacFaults([]);
    await page.getByRole('status', { name: '网关运行状态' }).filter({ hasText: '已停止' }).waitFor({ timeout: 20000 });
    await screenshot(page, 'network-start-failed');
    await page.getByRole('link', { name: '总览' }).click();
    await compared(page, headerAction);
    await screenshot(page, 'dashboard-start-failed');
    assert.deepEqual((await noticeRecord(page)).overlaps, []);
    assert.deepEqual(macState(), macBefore);
    await context.close();
  });
});

