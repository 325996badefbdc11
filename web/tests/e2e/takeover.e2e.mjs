// The same-Wi-Fi DHCP take-over walked stage by stage in headless chromium against the real
// nimbrel-control and nimbrel-helper on the simulated Mac, with a second namespace's dnsmasq as the
// main router's DHCP server, a failed start in between and the way back to automatic DHCP. Run inside
// the rig (ctest webui_rig_takeover_e2e):
//   testing/rig/rig --net -- env NIMBREL_BINARY_DIR=... NIMBREL_SOURCE_DIR=... node --test tests/e2e/takeover.e2e.mjs
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot } from './browser.mjs';
import {
  deviceNetns, gatewayFolder, macState, notification, rigBrowser, setMacFaults, sh, skipOutsideRig, sleep, startProduct, waitStep,
} from './rig.mjs';

const { signIn } = rigBrowser();

describe('the same-Wi-Fi DHCP take-over walked in the browser, on the simulated Mac', { skip: skipOutsideRig }, () => {
  const router = `nimbrel-gui-router-${process.pid}`;
  const dev = `ip netns exec ${deviceNetns}`;
  const rtr = `ip netns exec ${router}`;
  let folder;
  let product;
  let macBefore;
  let routerDHCP = null;

  const startRouterDHCP = async () => {
    const { spawn } = await import('node:child_process');
    routerDHCP = spawn('ip', ['netns', 'exec', router, '/usr/sbin/dnsmasq', '--keep-in-foreground', '--conf-file=/dev/null', '--port=0',
      '--interface=rtr0', '--bind-interfaces', '--dhcp-range=192.168.1.50,192.168.1.90,255.255.255.0,1h', '--no-ping',
      '--leasefile-ro', '--user=root', '--group=root', '--log-facility=-'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    routerDHCP.stderr.on('data', (d) => (log += d));
    for (let i = 0; i < 100 && !log.includes('DHCP, IP range'); i++) await sleep(50);
  };
  const stopRouterDHCP = async () => {
    if (!routerDHCP || routerDHCP.exitCode !== null) return;
    const gone = new Promise((r) => routerDHCP.once('exit', r));
    routerDHCP.kill('SIGTERM');
    await gone;
    routerDHCP = null;
  };

  before(async () => {
    // The LAN: the Mac's Wi-Fi en0 (192.168.1.23 from the router 192.168.1.1); the device namespace
    // bridges en0's peer, the LAN device and a router namespace whose dnsmasq is the router's DHCP.
    sh('ip addr flush dev en0 && ip addr add 192.168.1.23/24 dev en0 && ip link set en0 up');
    sh(`${dev} ip link add br0 type bridge && ${dev} ip link set eth0 master br0 && ${dev} ip link set br0 address aa:bb:cc:dd:ee:01 && `
      + `${dev} ip link set eth0 up && ${dev} ip link set br0 up`);
    sh(`ip netns add ${router}`);
    sh(`${dev} ip link add rport type veth peer name rtr0 && ${dev} ip link set rtr0 netns ${router} && `
      + `${dev} ip link set rport master br0 && ${dev} ip link set rport up`);
    sh(`${rtr} ip link set lo up && ${rtr} ip link set rtr0 address aa:bb:cc:dd:ee:02 && `
      + `${rtr} ip addr add 192.168.1.1/24 dev rtr0 && ${rtr} ip link set rtr0 up`);
    folder = gatewayFolder({
      gateway: { mode: '"same_wifi_dhcp"', interface: '"en0"', lan_ip: '"192.168.1.23"', upstream_interface: '"en0"' },
      dhcp: { range_start: '"192.168.1.100"', range_end: '"192.168.1.200"' },
      dns: { listen: '"192.168.1.23"' },
      transparent: { mode: '"tun"', mac_tun_ipv6: 'false', tun_auto_route: 'false' },
      local_system_dns: { enabled: 'false' },
    }, {
      devices: [{ id: 'tv', mac: 'aa:bb:cc:dd:ee:01', ipv4: '192.168.1.100', profile: 'family' }],
      profiles: [{ id: 'family', default_policies: ['DIRECT'], rules: [] }],
      rule_sets: [],
      templates: [],
    });
    macBefore = macState();
    product = await startProduct(folder, { STUBCORE_SERVE_MIXED: '1' });
  });
  after(async () => {
    await stopRouterDHCP();
    await product?.stop();
    folder?.remove();
    try {
      sh(`ip netns del ${router}`);
    } catch {
      // not made
    }
  });

  test('every stage from the snapshot to the Mac back on DHCP, with a failed start in between', async () => {
    const { context, page } = await signIn(product, 'network');
    const current = () => page.locator('.timeline li[aria-current="step"]').getAttribute('data-stage');
    const expectStage = async (stage, timeout = 60000) => {
      await page.waitForFunction((s) => document.querySelector('.timeline li[aria-current="step"]')?.getAttribute('data-stage') === s, stage, { timeout });
    };

    // 1. Snapshot and recovery card.
    await waitStep(page, '保存网络快照与离线恢复卡');
    await screenshot(page, 'takeover-idle');
    await page.locator('#gateway-control').click();
    await expectStage('prepared');
    await page.getByRole('heading', { name: '已保存的恢复资料' }).waitFor();
    const cardReply = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/recovery/card');
    await page.getByRole('button', { name: '查看恢复卡' }).click();
    assert.equal((await cardReply).status(), 200);
    const card = page.getByRole('dialog', { name: '查看恢复卡' });
    assert.match(await card.locator('pre').innerText(), /192\.168\.1\.1/);
    await card.getByRole('button', { name: '关闭预览' }).click();

    // 2. The Mac on a fixed IPv4.
    await waitStep(page, '将 Mac 切换为固定 IPv4');
    await page.locator('#gateway-control').click();
    await expectStage('mac_static');
    await page.getByText('关闭路由器 DHCP', { exact: true }).waitFor();

    // 3. The probe finds the router's DHCP still on, then off.
    await startRouterDHCP();
    await waitStep(page, '已关闭路由器 DHCP，执行 OFFER 探测');
    await page.locator('#gateway-control').click();
    await notification(page, 'DHCP server is still answering: 192.168.1.1').waitFor({ timeout: 30000 });
    assert.equal(await current(), 'mac_static');
    await stopRouterDHCP();
    await waitStep(page, '已关闭路由器 DHCP，执行 OFFER 探测');
    await page.locator('#gateway-control').click();
    await expectStage('router_dhcp_disabled_confirmed');

    // 4. A start that fails at a step: its message, the stage unchanged, the recovery card at hand.
    setMacFaults([{ command: 'pfctl', args_contain: ['-f'], exit: 1, stderr: 'pfctl: Syntax error in config file: pf rules not loaded\n' }]);
    await waitStep(page, '启动 Nimbrel');
    await page.locator('#gateway-control').click();
    const failed = notification(page, '启动网关失败');
    await failed.waitFor({ timeout: 90000 });
    assert.match(await failed.innerText(), /pf rules not loaded/);
    setMacFaults([]);
    await waitStep(page, '启动 Nimbrel');
    assert.equal(await current(), 'router_dhcp_disabled_confirmed');
    assert.equal(await page.getByRole('button', { name: '查看恢复卡' }).count(), 1);
    await screenshot(page, 'takeover-start-failed');

    // 5. The start, then a device checked through the gateway.
    await page.locator('#gateway-control').click();
    try {
      await waitStep(page, '停止 Nimbrel', 120000);
    } catch (err) {
      await screenshot(page, 'takeover-start-stuck');
      console.log(`--- helper.log\n${folder.log('helper.log')}\n--- control.log\n${folder.log('control.log')}`);
      console.log(`--- button: ${await page.locator('#gateway-control').textContent()}`);
      throw err;
    }
    sh(`${dev} busybox udhcpc -i br0 -n -q -t 5 -T 2 -s /bin/true >/dev/null 2>&1 || true`);
    sh(`${dev} ip addr replace 192.168.1.100/24 dev br0`);
    sh(`${dev} busybox nslookup example.com 192.168.1.23 >/dev/null 2>&1 || true`);
    sh(`${dev} bash -c 'exec 3<>/dev/tcp/192.168.1.23/7890; printf "CONNECT example.com:443 HTTP/1.1\\r\\n\\r\\n" >&3; timeout 5 cat <&3 >/dev/null' || true`);
    const form = page.locator('.client-check form');
    await form.getByRole('textbox').fill('192.168.1.100');
    await form.getByRole('checkbox').first().check();
    await form.getByRole('button', { name: '检查设备接入' }).click();
    await page.getByText('已确认一台设备的地址分配、DNS 查询和代理接入。').waitFor({ timeout: 30000 });
    await screenshot(page, 'takeover-running');

    // 6. Stop, then the router's DHCP back and the Mac on automatic DHCP again.
    await page.locator('#gateway-control').click();
    await expectStage('gateway_stopped_waiting_router_dhcp', 120000);
    await page.getByText('恢复路由器 DHCP', { exact: true }).waitFor();
    await startRouterDHCP();
    await waitStep(page, '路由器 DHCP 已恢复，执行 OFFER 探测');
    await page.locator('#gateway-control').click();
    await expectStage('router_dhcp_restored');
    await waitStep(page, '将 Mac 恢复为自动 DHCP');
    await page.locator('#gateway-control').click();
    await expectStage('complete');
    await waitStep(page, '保存网络快照与离线恢复卡');
    await stopRouterDHCP();
    await screenshot(page, 'takeover-complete');
    assert.deepEqual(macState(), macBefore, 'the simulated Mac is back as it was');
    await context.close();
  });
});
