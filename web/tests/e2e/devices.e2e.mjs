// Browser tests of the devices, policies, connectivity and diagnostics pages against the real control
// service with the gateway stopped: a configuration of the sample's kind in a temporary folder, so the
// tests can change the policy file and plant log lines under the service's feet.
//   NIMBREL_CONTROL=<nimbrel-control> node --test tests/e2e/devices.e2e.mjs
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchChromium, openPage, screenshot, waitReady } from './browser.mjs';
import { startControl } from './control.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const controlBinary = process.env.NIMBREL_CONTROL;
const secret = 'controller-secret-7f3a91';
const upstreamPassword = 'upstream-password-c55e';

// Endpoints this build does not serve yet answer 501, and with the gateway stopped the proxy health
// (read from the core) answers 502; the browser logs those loads.
const pageFaults = (problems) => problems.filter((p) => !/status of (501 \(Not Implemented\)|502 \(Bad Gateway\))/.test(p));

function sampleFolder() {
  const dir = mkdtempSync(join(tmpdir(), 'nimbrel-gui-devices-'));
  let cfg = readFileSync(join(repo, 'examples/config.example.yaml'), 'utf8');
  cfg = cfg.replace(/(\n {2}secret: )"[^"]*"/, `$1"${secret}"`)
    .replace(/(\n {2}password: )"[^"]*"/, `$1"${upstreamPassword}"`)
    .replace(/(\nruntime:\n {2}dir: )"[^"]*"/, `$1"${join(dir, 'runtime')}"`);
  writeFileSync(join(dir, 'config.yaml'), cfg);
  copyFileSync(join(repo, 'examples/device-policy.example.json'), join(dir, 'device-policy.example.json'));
  mkdirSync(join(dir, 'runtime/logs'), { recursive: true });
  writeFileSync(join(dir, 'runtime/logs/mihomo.log'),
    `level=info msg="controller ready" secret=${secret}\nlevel=warning msg="upstream auth ${upstreamPassword}"\n`);
  return dir;
}

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

describe('device pages with the gateway stopped', { skip: !controlBinary && 'NIMBREL_CONTROL is not set' }, () => {
  let control;
  let folder;
  before(async () => {
    folder = sampleFolder();
    control = await startControl({ binary: controlBinary, config: join(folder, 'config.yaml') });
  });
  after(async () => {
    await control?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  test('the devices page edits a draft, and a policy changed elsewhere keeps the edits', async () => {
    const { context, page, problems } = await openPage(browser);
    await page.goto(await control.bootstrapLink('devices'));
    await waitReady(page);
    await page.waitForSelector('.device-item');
    assert.equal(await page.locator('h1#page-title').innerText(), '设备与规则');
    const tv = page.locator('.device-item', { hasText: 'tv' });
    // Never applied: the gateway has not started with this policy.
    assert.equal(await tv.locator('.state').innerText(), '待应用');

    // A device rule with the built-in template and a fixed exit.
    await page.getByRole('button', { name: '添加设备分流' }).click();
    await page.getByRole('button', { name: '分流模版', exact: true }).click();
    await page.getByRole('option', { name: 'Claude Code（内置示例）' }).click();
    await page.getByRole('button', { name: '固定出口', exact: true }).click();
    await page.getByRole('option', { name: 'REJECT', exact: true }).click();
    await page.getByRole('button', { name: '添加到草稿' }).click();
    await page.waitForSelector('.rule-row:has-text("Claude Code")');

    // A second device, registered by hand.
    await page.getByRole('button', { name: '登记新设备' }).click();
    await page.getByLabel('设备名称', { exact: true }).fill('Living Room TV');
    await page.getByLabel('MAC', { exact: true }).fill('AA:BB:CC:00:11:22');
    await page.getByLabel('固定 IPv4', { exact: true }).fill('192.168.50.20');
    await page.getByLabel('独立设备出口').check();
    await page.getByRole('button', { name: '加入本地草稿' }).click();
    await page.waitForSelector('text=设备已加入本地草稿；保存后才会写入 desired 配置。');
    assert.match(await page.locator('.identity').innerText(), /living-room-tv/);
    await page.waitForSelector('.save-bar .chip:has-text("有未保存的修改")');
    await screenshot(page, 'devices-draft');

    // Another program rewrites the policy: the saved revision is stale now.
    const policyPath = join(folder, 'device-policy.example.json');
    const changed = JSON.parse(readFileSync(policyPath, 'utf8'));
    changed.devices[0].ipv4 = '192.168.50.11';
    writeFileSync(policyPath, JSON.stringify(changed, null, 2));
    const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/v1/device-policy');
    await page.getByRole('button', { name: '保存设备配置' }).click();
    const reply = await saved;
    assert.equal(reply.status(), 409);
    assert.equal((await reply.json()).error.code, 'revision_conflict');
    await page.waitForSelector('text=配置已被其他操作更新。你的本地修改仍保留；如需继续，请先放弃本地修改并加载最新版本。');
    assert.equal(await page.locator('.device-item').count(), 2);
    assert.equal(JSON.parse(readFileSync(policyPath, 'utf8')).devices.length, 1, 'nothing was written');
    await screenshot(page, 'devices-revision-conflict');

    // Discarding loads what is on disk now.
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: '放弃本地修改并加载最新版本' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.device-item').length === 1);
    assert.match(await page.locator('.device-item').innerText(), /192\.168\.50\.11/);
    // The refused save never became an operation, so the look-up of its record finds none.
    assert.deepEqual(pageFaults(problems).filter((p) => !/status of (409|404)/.test(p)), []);
    await context.close();
  });

  test('the rule set and template libraries refuse bad input and show the built-in example', async () => {
    const { context, page, problems } = await openPage(browser, { locale: 'en-US' });
    await page.addInitScript(() => localStorage.setItem('nimbrel-ui-language', 'en'));
    await page.goto(await control.bootstrapLink('devices'));
    await waitReady(page);
    await page.waitForSelector('.tabs');
    await page.getByRole('tab', { name: /Rule sets/ }).click();
    await page.getByRole('button', { name: 'New rule set' }).click();
    await page.getByLabel('Name', { exact: true }).fill('streaming');
    await page.getByRole('button', { name: 'Source', exact: true }).click();
    await page.getByRole('option', { name: 'HTTP' }).click();
    await page.getByLabel('URL', { exact: true }).fill('ftp://x');
    await page.getByRole('button', { name: 'Save to draft' }).click();
    await page.waitForSelector('text=Enter a valid HTTP or HTTPS source.');
    await page.getByLabel('URL', { exact: true }).fill('https://rules.example/streaming.yaml');
    await page.getByRole('button', { name: 'Save to draft' }).click();
    await page.waitForSelector('.library-row:has-text("streaming")');
    assert.equal(await page.locator('.library-row', { hasText: 'claude-code-domains' }).getByRole('button', { name: 'View' }).count(), 1);
    await screenshot(page, 'devices-rule-sets-en');
    await page.getByRole('tab', { name: /Templates/ }).click();
    await page.waitForSelector('text=Built-in example');
    await screenshot(page, 'devices-templates-en');
    assert.deepEqual(pageFaults(problems), []);
    await context.close();
  });

  test('connectivity lists the catalogue and waits for a running gateway; the baseline survives a reload', async () => {
    const { context, page, problems } = await openPage(browser);
    await page.goto(await control.bootstrapLink('connectivity'));
    await waitReady(page);
    await page.waitForSelector('.category');
    assert.equal(await page.locator('h1#page-title').innerText(), '分流与网络连通性');
    await page.waitForSelector('text=网关未运行；启动网关后才能检测。');
    assert.equal(await page.getByRole('button', { name: '检测全部' }).isDisabled(), true);
    assert.ok(await page.locator('.target').count() > 0);
    await page.getByRole('radio', { name: '仅观察' }).click();
    await page.reload();
    await waitReady(page);
    await page.waitForSelector('.category');
    assert.equal(await page.getByRole('radio', { name: '仅观察' }).getAttribute('aria-checked'), 'true');
    await screenshot(page, 'connectivity-stopped');
    assert.deepEqual(pageFaults(problems), []);
    await context.close();
  });

  test('diagnostics show the logs with the secrets masked, the doctor and the records', async () => {
    const { context, page, problems } = await openPage(browser);
    await page.goto(await control.bootstrapLink('diagnostics'));
    await waitReady(page);
    await page.waitForSelector('.log-block pre');
    const logs = await page.locator('.log-block').allInnerTexts();
    const all = logs.join('\n');
    assert.match(all, /secret=\[REDACTED\]/);
    assert.match(all, /upstream auth \[REDACTED\]/);
    assert.ok(!all.includes(secret) && !all.includes(upstreamPassword), all);
    assert.match(all, /No log output/);
    await page.waitForSelector('text=完整检查仅在你显式运行时执行，最长可能需要 90 秒');
    await page.waitForSelector('text=Recovery: idle');
    await page.waitForSelector('text=尚无生命周期操作记录');
    await screenshot(page, 'diagnostics-masked');
    assert.deepEqual(pageFaults(problems), []);
    await context.close();
  });

  test('the policies page says what keeps the workspace away', async () => {
    const { context, page, problems } = await openPage(browser);
    await page.goto(await control.bootstrapLink('policies'));
    await waitReady(page);
    assert.equal(await page.locator('h1#page-title').innerText(), '策略与节点健康');
    await page.waitForSelector('text=/策略配置暂不可用：/');
    await page.waitForSelector('text=启动网关后可用');
    await screenshot(page, 'policies-unavailable');
    assert.deepEqual(pageFaults(problems).filter((p) => !/status of 50[23]/.test(p)), []);
    await context.close();
  });
});
