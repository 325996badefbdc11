// The whole product through its GUI, as a person meets it: headless chromium signs in with the
// control service's one-time link, starts the gateway, sees a LAN device take its lease and carry
// traffic, and stops the gateway again. Run by scripts/run inside the simulated Mac (make demo, and
// the full-stack test of make test); every step that does not go as it should fails the run.
// With --desktop, the desktop app of the control service's user runs beside it on a virtual display,
// and its status item must follow the gateway through start and stop as the dashboard does.
//   node tests/e2e/product.mjs --link URL --base URL --device-netns NS --core-control FILE
//                              --token-file FILE --artifacts DIR [--desktop PROGRAM --store DIR]
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { launchChromium, openPage, waitReady } from './browser.mjs';

const { values: opt } = parseArgs({
  options: {
    link: { type: 'string' },
    base: { type: 'string' },
    'device-netns': { type: 'string' },
    'core-control': { type: 'string' },
    'token-file': { type: 'string' },
    artifacts: { type: 'string' },
    desktop: { type: 'string' },
    store: { type: 'string' },
  },
});
for (const key of ['link', 'base', 'device-netns', 'core-control', 'token-file', 'artifacts']) {
  if (!opt[key]) throw new Error(`--${key} is required`);
}
mkdirSync(opt.artifacts, { recursive: true });

const deviceMAC = 'aa:bb:cc:dd:ee:01'; // the "tv" of the sample device policy
const step = (text) => console.log(`--- ${text}`);
const stateLabel = (page) => page.getByRole('status', { name: '网关状态' });

// The word of one service tile on the dashboard ("PF Anchor", "IPv4 接管", ...).
const tileWord = (page, name) =>
  page.locator('li', { has: page.locator('.service-name', { hasText: name }) }).locator('.service-word').innerText();

async function tilesShow(page, pf, ipv4) {
  await until(`the tiles PF Anchor ${pf} and IPv4 接管 ${ipv4}`, async () =>
    (await tileWord(page, 'PF Anchor')) === pf && (await tileWord(page, 'IPv4 接管')) === ipv4);
}

async function shot(page, name) {
  const path = join(opt.artifacts, `${name}.png`);
  await page.screenshot({ path });
  console.log(`    screenshot ${path}`);
}

// Waits until `probe` gives a truthy value, polling; fails with `what` when it never does.
async function until(what, probe, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The control service's own view, read with its token, to tell what the pages should show.
async function api(path) {
  const token = readFileSync(opt['token-file'], 'utf8').trim();
  const reply = await fetch(`${opt.base}${path}`, { headers: { Authorization: `Bearer ${token}` } });
  if (!reply.ok) throw new Error(`${path}: ${reply.status} ${await reply.text()}`);
  return reply.json();
}

// The LAN device asks the gateway's dnsmasq for a lease; gives the address it got.
function takeLease() {
  const ns = opt['device-netns'];
  execFileSync('ip', ['netns', 'exec', ns, 'ip', 'link', 'set', 'eth0', 'address', deviceMAC]);
  execFileSync('ip', ['netns', 'exec', ns, 'ip', 'link', 'set', 'eth0', 'up']);
  // udhcpc tells of its lease on standard error.
  const run = spawnSync('ip', ['netns', 'exec', ns, 'busybox', 'udhcpc', '-i', 'eth0', '-n', '-q', '-t', '5',
    '-T', '2', '-s', '/bin/true'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const out = `${run.stdout ?? ''}${run.stderr ?? ''}`;
  const match = /lease of (\S+) obtained/.exec(out);
  if (!match) throw new Error(`the device got no lease:\n${out}`);
  return match[1];
}

// The stand-in core has no tunnel to carry real packets; it lists what a core would see: one open
// connection of the device whose counters grow.
function deviceTraffic(ip) {
  writeFileSync(opt['core-control'], JSON.stringify({
    connections: [{
      id: 'demo-1', metadata: { network: 'tcp', type: 'Tun', sourceIP: ip, sourcePort: '51000',
        destinationIP: '93.184.216.34', destinationPort: '443', host: 'example.com' },
      upload: 0, download: 0, grow: { upload: 20000, download: 180000 },
      chains: ['DIRECT'], rule: 'MATCH', rulePayload: '', start: new Date().toISOString(),
    }],
  }));
}

// The desktop app as the control service's user ("nobody"), whose store it trusts only when that
// user owns it; a virtual display and a session bus of its own. It tells of its status item's look
// on its error output in its diagnostic mode.
function startDesktop() {
  const home = mkdtempSync('/tmp/nimbrel-desktop-home-');
  execFileSync('chown', ['nobody:nogroup', home]);
  const child = spawn('setpriv', ['--reuid=nobody', '--regid=nogroup', '--init-groups', 'env', `HOME=${home}`,
    'ASAN_OPTIONS=detect_leaks=0', 'xvfb-run', '-a', '-s', '-screen 0 1280x800x24', 'dbus-run-session', '--',
    opt.desktop, '--control-dir', opt.store, '--smoke-actions'], { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  return {
    // The state the status item showed last.
    state: () => [...output.matchAll(/Nimbrel menu bar image: .*?state=([a-z_]+);/g)].at(-1)?.[1],
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        try {
          process.kill(-child.pid, 'SIGTERM');
        } catch {
          // already gone
        }
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

async function statusItemShows(desktop, state) {
  try {
    await until(`the desktop's status item to show ${state}`, async () => desktop.state() === state, 60000);
  } catch (err) {
    console.error(`--- desktop output\n${desktop.output()}`);
    throw err;
  }
  console.log(`    the desktop's status item shows ${state}`);
}

const browser = await launchChromium();
const desktop = opt.desktop ? startDesktop() : undefined;
let page;
try {
  const opened = await openPage(browser, { width: 1440, height: 900 });
  page = opened.page;
  page.on('dialog', (dialog) => void dialog.accept());

  step('sign in with the one-time link');
  await page.goto(opt.link);
  await waitReady(page);
  await stateLabel(page).filter({ hasText: '已停止' }).waitFor({ timeout: 30000 });
  await shot(page, '01-dashboard-stopped');
  if (desktop) await statusItemShows(desktop, 'stopped');

  step('start the gateway from the GUI');
  await startGateway(page);
  await until('the gateway to run', async () => (await api('/api/v1/menubar')).presentation?.state === 'running', 180000);
  await shot(page, '02-dashboard-running');
  if (desktop) await statusItemShows(desktop, 'running');

  step('a LAN device takes its lease and carries traffic');
  const ip = takeLease();
  console.log(`    device ${deviceMAC} got ${ip}`);
  deviceTraffic(ip);
  await until('the device with traffic in the device list', async () => {
    const traffic = await api('/api/v1/device-traffic');
    return (traffic.devices ?? []).some((d) => d.ip === ip && d.download > 0);
  });
  await showsDevice(page, ip);
  await shot(page, '03-dashboard-device');

  // The control service runs as a user, who may not run pfctl: the root helper checks the anchor.
  step('the dashboard shows the pf anchor and the IPv4 take-over as checked');
  await tilesShow(page, '已加载', '正在接管');
  await shot(page, '03a-dashboard-pf-checked');

  step('the anchor removed behind the gateway\'s back shows on the dashboard');
  execFileSync('pfctl', ['-a', 'com.apple/velkor', '-F', 'all'], { stdio: 'ignore' }); // the sample's pf.anchor_name
  await tilesShow(page, '未加载', '运行异常');
  await shot(page, '03b-dashboard-pf-removed');

  step('stop the gateway from the GUI');
  await stopGateway(page);
  await until('the gateway to stop', async () => (await api('/api/v1/menubar')).presentation?.state === 'stopped', 120000);
  await shot(page, '04-dashboard-stopped-again');
  if (desktop) await statusItemShows(desktop, 'stopped');
  console.log('the product run went as it should');
} catch (err) {
  if (page) await shot(page, 'failure').catch(() => {});
  console.error(err.stack ?? String(err));
  process.exitCode = 1;
} finally {
  await browser.close();
  await desktop?.stop();
}

// The dashboard's button leads to the network page, whose gateway control asks for a confirmation.
async function startGateway(page) {
  await page.getByRole('button', { name: '启动网关', exact: true }).click();
  await page.waitForURL('**/network');
  await page.locator('#gateway-control:not([disabled])').click();
  await page.getByRole('status', { name: '网关运行状态' }).filter({ hasText: '运行中' }).waitFor({ timeout: 180000 });
  await page.getByRole('link', { name: '总览' }).click();
  await stateLabel(page).filter({ hasText: '正在运行' }).waitFor({ timeout: 30000 });
}

async function stopGateway(page) {
  await page.getByRole('link', { name: '总览' }).click();
  await page.getByRole('button', { name: '停止网关', exact: true }).click();
  await page.waitForURL(/\/network/);
  await page.locator('#gateway-control:not([disabled])').click();
  await page.getByRole('status', { name: '网关运行状态' }).filter({ hasText: '已停止' }).waitFor({ timeout: 120000 });
  await page.getByRole('link', { name: '总览' }).click();
  await stateLabel(page).filter({ hasText: '已停止' }).waitFor({ timeout: 30000 });
}

// The device's row on the dashboard, with a download total above zero.
async function showsDevice(page, ip) {
  const row = page.locator(`tr[data-device-key="${deviceMAC}-${ip}"]`);
  await row.waitFor({ timeout: 30000 });
  await row.scrollIntoViewIfNeeded();
  await page.waitForFunction((key) => {
    const text = document.querySelector(`tr[data-device-key="${key}"]`)?.textContent ?? '';
    return /累计 [1-9]/.test(text);
  }, `${deviceMAC}-${ip}`, { timeout: 30000 });
}
