// The real product on the simulated Mac for the browser tests, installed and started as make run
// does: the install tree under /run, the real nimbrel-helper as root on its socket and the real
// nimbrel-control as the installation's user driving it, the real dnsmasq and the stand-in proxy
// core, inside testing/rig (private mount and network namespaces). Only usable inside
// the rig (NIMBREL_RIG=1, as root); everything it makes goes with the rig.
import { execFileSync, execSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { launchChromium, openPage, waitReady } from './browser.mjs';

export const inRig = process.env.NIMBREL_RIG === '1' && Boolean(process.env.NIMBREL_RIG_DEVICE_NETNS);
export const skipOutsideRig = !inRig && 'needs root and the rig (testing/rig --net)';
const bin = process.env.NIMBREL_BINARY_DIR ?? '';
const src = process.env.NIMBREL_SOURCE_DIR ?? '';
export const deviceNetns = process.env.NIMBREL_RIG_DEVICE_NETNS ?? '';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const sh = (command) => execSync(command, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000 }).toString();

async function freePort() {
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// What a Mac holds, without the simulation's own record of calls and its fault switches.
export function macState() {
  const state = JSON.parse(readFileSync(process.env.SIMMAC_STATE, 'utf8') || '{}');
  delete state.calls;
  delete state.faults;
  return state;
}

// Under the simulated Mac's own lock: a command the product runs at the same moment would otherwise
// write back the copy it read before, and the faults set here (or cleared) would be lost.
export function setMacFaults(faults) {
  const path = process.env.SIMMAC_STATE;
  const edit = `const fs = require('node:fs');
    const [path, faults] = process.argv.slice(1);
    const state = JSON.parse(fs.readFileSync(path, 'utf8') || '{}');
    state.faults = JSON.parse(faults);
    fs.writeFileSync(path + '.tmp', JSON.stringify(state));
    fs.renameSync(path + '.tmp', path);`;
  execFileSync('flock', [`${path}.lock`, process.execPath, '-e', edit, path, JSON.stringify(faults)]);
}

// Sets `key` of `section` in the line-format configuration text.
function setKey(text, section, key, value) {
  const re = new RegExp(`(\\n${section}:\\n(?:  .*\\n)*?  ${key}: )[^\\n]*`);
  if (!re.test(text)) throw new Error(`no ${section}.${key} in the sample configuration`);
  return text.replace(re, `$1${value}`);
}

// The product installed from the sample configuration with `settings` ({section: {key: raw
// value}}) and the sample device policy (or `policy`), exactly as make run installs it: the shared
// install_product of scripts/lib/install.sh gives the users, groups, modes and folders (the install
// root below /run, root's and the Mac's "admin" group, folders that hand their group to new files).
export function gatewayFolder(settings = {}, policy = null) {
  const seeds = mkdtempSync('/tmp/nimbrel-gui-seed-');
  chmodSync(seeds, 0o755);
  const seedPolicy = join(seeds, 'device-policy.json');
  if (policy) writeFileSync(seedPolicy, JSON.stringify(policy, null, 2));
  else copyFileSync(join(src, 'examples/device-policy.example.json'), seedPolicy);
  let text = readFileSync(join(src, 'examples/config.example.yaml'), 'utf8');
  const all = { ...settings, device_policy: { file: `"${seedPolicy}"`, ...settings.device_policy } };
  for (const [section, keys] of Object.entries(all)) {
    for (const [key, value] of Object.entries(keys)) text = setKey(text, section, key, value);
  }
  writeFileSync(join(seeds, 'config.yaml'), text, { mode: 0o644 });
  const installed = JSON.parse(execFileSync('bash', ['-c', 'source "$1" && mac_admin_group "$2" && install_product "$3" "$4"',
    'install_product', join(src, 'scripts/lib/install.sh'), seeds, bin, join(seeds, 'config.yaml')],
  { stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000 }).toString());
  const { install_base: base, root } = installed;
  // The stand-in core's switches and the logs of the services lie beside the installation.
  writeFileSync(join(base, 'stubcore.json'), '{}', { mode: 0o644 });
  return {
    root,
    config: installed.config,
    policy: join(root, 'data/device-policy.json'),
    installed,
    coreControl: join(base, 'stubcore.json'),
    // Connections the stand-in core reports from now on (read again on every request).
    setCoreConnections(list) {
      writeFileSync(join(base, 'stubcore.json.tmp'), JSON.stringify({ connections: list }));
      execFileSync('mv', [join(base, 'stubcore.json.tmp'), join(base, 'stubcore.json')]);
    },
    logPath: (name) => join(base, name),
    log(name) {
      try {
        return readFileSync(join(base, name), 'utf8');
      } catch {
        return '';
      }
    },
    remove() {
      rmSync(base, { recursive: true, force: true });
      rmSync(seeds, { recursive: true, force: true });
    },
  };
}

function startLogged(file, program, args, env = {}) {
  const out = openSync(file, 'a');
  const child = spawn(program, args, { stdio: ['ignore', out, out], env: { ...process.env, ...env } });
  return child;
}

async function stopChild(child, waitMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), waitMs);
  await gone;
  clearTimeout(timer);
}

const canDial = (path) => new Promise((resolve) => {
  const socket = createConnection(path);
  socket.once('connect', () => {
    socket.destroy();
    resolve(true);
  });
  socket.once('error', () => resolve(false));
});

// The helper (root) and the control service (the installation's user, with the rig's way to a new
// sign-in link) of one installation, started as make run starts them. The stand-in core the gateway
// starts inherits the helper's environment, so it follows the folder's core control file.
export async function startProduct(folder, env = {}) {
  const { socket, store, control_user: user, control_group: group, new_link: newLink } = folder.installed;
  const helper = startLogged(folder.logPath('helper.log'), join(bin, 'cmd/nimbrel-helper/nimbrel-helper'),
    ['--socket', socket, '--allowed-config-root', folder.root], { STUBCORE_CONTROL: folder.coreControl, ...env });
  for (let i = 0; i < 400 && !(await canDial(socket)); i++) await sleep(25);
  if (!(await canDial(socket))) throw new Error(`nimbrel-helper did not listen:\n${folder.log('helper.log')}`);

  const port = await freePort();
  const control = startLogged(folder.logPath('control.log'), 'setpriv',
    [`--reuid=${user}`, `--regid=${group}`, '--init-groups', 'env', `HOME=${store}`, `NIMBREL_NEW_LINK_COMMAND=sudo ${newLink}`,
      join(bin, 'cmd/nimbrel-control/nimbrel-control'), '--config', folder.config, '--addr', `127.0.0.1:${port}`,
      '--store', store, '--helper-socket', socket]);
  for (let i = 0; i < 800 && !existsSync(join(store, 'control-endpoint.json')); i++) await sleep(25);
  if (!existsSync(join(store, 'control-endpoint.json'))) throw new Error(`nimbrel-control did not start:\n${folder.log('control.log')}`);
  const base = `http://127.0.0.1:${port}`;
  const token = readFileSync(join(store, 'control-token'), 'utf8').trim();
  const call = (method, path, body, headers = {}) => fetch(`${base}${path}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return {
    base,
    // For requests `call` cannot make, such as a multipart upload.
    token,
    // What the service wrote so far, for a failed test's evidence.
    log: () => folder.log('control.log'),
    call,
    async bootstrapLink(page = 'dashboard') {
      const reply = await call('POST', '/api/v1/session/bootstrap', { path: page });
      if (reply.status !== 201) throw new Error(`bootstrap: ${reply.status} ${await reply.text()}`);
      return (await reply.json()).url;
    },
    async json(path) {
      const reply = await call('GET', path);
      return reply.json();
    },
    // Stops the service and the helper. A gateway a failed test left running goes with the rig,
    // which ends every process of its namespaces.
    async stop() {
      await stopChild(control);
      await stopChild(helper);
    },
  };
}

// The LAN device asks for a lease on `iface` of its namespace; gives the address it was offered.
export function deviceLease(iface = 'eth0', netns = deviceNetns) {
  const out = sh(`ip netns exec ${netns} busybox udhcpc -i ${iface} -n -q -t 5 -T 2 -s /bin/true 2>&1 || true`);
  const match = /lease of (\d+\.\d+\.\d+\.\d+) obtained/.exec(out);
  if (!match) throw new Error(`no DHCP lease for the device:\n${out}`);
  return match[1];
}

// A connection as the proxy core lists it, from `sourceIP`, growing by `grow` bytes per second.
export function coreConnection(id, sourceIP, host, chains, grow) {
  return {
    ...connectionRecord(id, sourceIP, host, { upload: 1000, download: 5000, ageMs: 30000 }),
    chains,
    rule: 'Match',
    rulePayload: '',
    ...(grow ? { grow } : {}),
  };
}

// A connection without a chain, which the stand-in core routes by the rules of the configuration it
// runs, as a device's traffic would be.
export function routedConnection(id, sourceIP, host) {
  return connectionRecord(id, sourceIP, host, { upload: 2000, download: 9000, ageMs: 10000 });
}

function connectionRecord(id, sourceIP, host, { upload, download, ageMs }) {
  return {
    id,
    metadata: {
      network: 'tcp', type: 'TUN', sourceIP, sourcePort: '50000', destinationIP: '93.184.216.34', destinationPort: '443',
      host, inboundName: 'DEFAULT-TUN', inboundUser: '',
    },
    upload,
    download,
    start: new Date(Date.now() - ageMs).toISOString(),
  };
}

// ---- Browser steps shared by the rig's page tests ------------------------------------------------

export const stateLabel = (page) => page.getByRole('status', { name: '网关状态' });

// One chromium for the calling file's tests, launched only inside the rig. Its signIn gives a
// signed-in page on `path` (of `size`, desktop by default) that accepts every confirmation the
// product asks.
export function rigBrowser() {
  let browser;
  before(async () => {
    if (inRig) browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
  });
  return {
    async signIn(product, path, size = {}) {
      const { context, page, problems } = await openPage(browser, size);
      page.on('dialog', (dialog) => void dialog.accept());
      await page.goto(await product.bootstrapLink(path));
      await waitReady(page);
      return { context, page, problems };
    },
  };
}

// Waits until the step button reads `label` and may be clicked.
export async function waitStep(page, label, timeout = 60000) {
  await page.waitForFunction((l) => {
    const b = document.getElementById('gateway-control');
    return b instanceof HTMLButtonElement && b.textContent?.trim() === l && !b.disabled;
  }, label, { timeout });
}

export const notification = (page, text) => page.locator('.notification', { hasText: text });
