// The desktop program against the real control service, on a virtual display with a session bus
// (run under xvfb-run and dbus-run-session). WebKitWebDriver starts the desktop and drives its
// web views; xdotool presses the native shortcuts and answers the native dialogs; the desktop's
// smoke-mode diagnostic lines tell when the native side has done something.
//   DESKTOP=<desktop> NIMBREL_CONTROL=<nimbrel-control-smoke> NIMBREL_ARTIFACTS=<dir> node --test desktop.e2e.mjs
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const desktopBinary = process.env.DESKTOP;
const controlBinary = process.env.NIMBREL_CONTROL;
const artifacts = process.env.NIMBREL_ARTIFACTS ?? join(repo, 'build/asan/test-artifacts/desktop');
const pendingText = 'A desktop lifecycle action is pending\n';

async function freePort() {
  const server = createServer();
  await new Promise((r, j) => server.once('error', j).listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// Waits for a condition, asking again every 100 ms.
async function until(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The real control service with the smoke fixture answers added (nimbrel-control-smoke), with its
// store in a folder of this test: the desktop's control folder, where the fixture of the desktop's
// outside effects lives too.
async function startControl() {
  const store = mkdtempSync(join(tmpdir(), 'nimbrel-desktop-store-'));
  const port = await freePort();
  const child = spawn(controlBinary, ['-config', join(repo, 'examples/config.example.yaml'), '-addr', `127.0.0.1:${port}`,
    '-store', store, '-helper-socket', join(store, 'no-helper.sock')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  await until('nimbrel-control', () => /Open Web GUI: /.test(output));
  const origin = `http://127.0.0.1:${port}`;
  const token = () => readFileSync(join(store, 'control-token'), 'utf8').trim();
  const fixturePath = join(store, 'desktop-smoke.json');
  return {
    store,
    // The smoke fixture's answers, and what the desktop asked of it.
    setFixture: (doc) => writeFileSync(fixturePath, JSON.stringify(doc), { mode: 0o600 }),
    calls: () => {
      try {
        return JSON.parse(readFileSync(fixturePath, 'utf8')).calls ?? [];
      } catch {
        return [];
      }
    },
    call: (method, path, body) => fetch(`${origin}${path}`, {
      method,
      headers: { Authorization: `Bearer ${token()}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    }),
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(store, { recursive: true, force: true });
    },
  };
}

function xdotool(...args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8' });
  return { ok: r.status === 0, out: r.stdout.trim() };
}

// The X window with that title; with `dialog`, the one that is a dialog (a transient window).
function windowId(name, dialog = false) {
  const r = xdotool('search', '--onlyvisible', '--name', name);
  const ids = r.ok ? r.out.split('\n') : [];
  if (!dialog) return ids[0] ?? '';
  return ids.find((id) => /WM_TRANSIENT_FOR/.test(spawnSync('xprop', ['-id', id, 'WM_TRANSIENT_FOR'], { encoding: 'utf8' }).stdout)
    && !/not found/.test(spawnSync('xprop', ['-id', id, 'WM_TRANSIENT_FOR'], { encoding: 'utf8' }).stdout)) ?? '';
}

// A menu item of the running desktop, by its place ("menu-<menu>-<row>"), as the application's
// action on the session bus: the same action its menu item and shortcut run.
const menuItems = { settings: 'menu-0-1', quitFull: 'menu-0-8', quitDesktop: 'menu-0-9', showPanel: 'menu-2-1' };
function activate(item) {
  const digest = createHash('sha256').update(control.store).digest('hex');
  const id = `com.nimbrel.menubar.${/^[0-9]/.test(digest) ? '_' : ''}${digest}`;
  const r = spawnSync('gdbus', ['call', '--session', '--dest', id, '--object-path', `/${id.replaceAll('.', '/')}`,
    '--method', 'org.gtk.Actions.Activate', menuItems[item], '[]', '{}'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// Keys to the window, through the X server as a user's keyboard would.
function keys(window, ...sequence) {
  assert.ok(xdotool('windowfocus', '--sync', window).ok, `focus ${window}`);
  assert.ok(xdotool('key', '--clearmodifiers', ...sequence).ok, `keys ${sequence}`);
}

let control;
let driver;
let driverOutput = '';
let base;
let session;
let handles = {};

async function wd(method, path, body) {
  const reply = await fetch(`${base}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await reply.json();
  if (!reply.ok) throw new Error(`${method} ${path}: ${reply.status} ${JSON.stringify(json)}`);
  return json.value;
}

const inSession = (path) => `/session/${session}${path}`;
async function run(script, ...args) {
  return wd('POST', inSession('/execute/sync'), { script, args });
}
async function runAsync(script, ...args) {
  return wd('POST', inSession('/execute/async'), { script, args });
}
async function use(name) {
  await wd('POST', inSession('/window'), { handle: handles[name] });
}
async function screenshot(name) {
  const png = await wd('GET', inSession('/screenshot'));
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, `${name}.png`), Buffer.from(png, 'base64'));
}
async function waitReady() {
  await until('the page to report ready', () => run("return document.documentElement.dataset.uiReady === 'true'"));
}
// A request from the page as the GUI sends it: with the session secret from the page.
const pageFetch = `const [method, path, done] = arguments;
  const secret = document.querySelector('meta[name="nimbrel-desktop-session"]').content;
  fetch(path, { method, headers: { 'X-Nimbrel-Desktop': secret, 'Content-Type': 'application/json' },
    body: method === 'GET' ? undefined : '{}' })
    .then(async (r) => done({ status: r.status, text: await r.text() }), (e) => done({ status: 0, text: String(e) }));`;

function lines(pattern) {
  return driverOutput.split('\n').filter((l) => pattern.test(l));
}

before(async () => {
  assert.ok(desktopBinary && controlBinary, 'DESKTOP and NIMBREL_CONTROL must name the programs');
  control = await startControl();
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'pipe', 'pipe'] });
  driver.stdout.on('data', (d) => (driverOutput += d));
  driver.stderr.on('data', (d) => (driverOutput += d));
  await until('the driver', async () => {
    try {
      return (await fetch(`${base}/status`)).ok;
    } catch {
      return false;
    }
  });
  const created = await wd('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': {
          binary: desktopBinary,
          args: ['--automation', '--control-dir', control.store, '--smoke-actions'],
        },
      },
    },
  });
  session = created.sessionId;
  // Every window's web view is under the driver: learn which handle shows which page.
  await until('the four windows', async () => (await wd('GET', inSession('/window/handles'))).length >= 4);
  for (const handle of await wd('GET', inSession('/window/handles'))) {
    await wd('POST', inSession('/window'), { handle });
    const path = new URL(await wd('GET', inSession('/url'))).pathname;
    handles[path.slice(1)] = handle;
  }
});

after(async () => {
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'desktop.log'), driverOutput);
  if (session) {
    await fetch(`${base}${inSession('')}`, { method: 'DELETE', signal: AbortSignal.timeout(10000) }).catch(() => undefined);
  }
  driver?.kill('SIGTERM');
  await control?.stop();
});

test('the four windows load their pages from the application scheme', () => {
  assert.deepEqual(Object.keys(handles).sort(), ['dashboard', 'desktop-settings', 'desktop-tray', 'desktop-tray-menu']);
});

test('the main window renders the dashboard through the authenticated proxy', async () => {
  await use('dashboard');
  await waitReady();
  assert.equal(await run('return location.origin'), 'nimbrel://localhost');
  const overview = await runAsync(pageFetch, 'GET', '/api/v1/overview');
  assert.equal(overview.status, 200, overview.text);
  // Without the page's secret the request server refuses the API.
  const bare = await runAsync(`const done = arguments[0];
    fetch('/api/v1/overview').then((r) => done(r.status), () => done(0));`);
  assert.equal(bare, 403);
  // The events stream comes through the scheme as it is written, not when it ends.
  const event = await runAsync(`const done = arguments[0];
    const secret = document.querySelector('meta[name="nimbrel-desktop-session"]').content;
    const source = new EventSource('/api/v1/events?desktop_session=' + secret);
    source.onmessage = (e) => { source.close(); done('message ' + e.data.length); };
    source.addEventListener('state', (e) => { source.close(); done('state ' + e.data.length); });
    source.onerror = () => { source.close(); done('error'); };`);
  assert.match(event, /^(message|state) [1-9]/);
  await until('the placeholder to go', () => lines(/GUI first frame ready \(main\)/).length > 0);
  await until('the dashboard content', () => run("return document.querySelector('main, .app, #root')?.innerText.length > 20"));
  await screenshot('main');
  // The display is a small laptop's: the main window is cut to it, so that the controls at its
  // edges (the header's start button, the sidebar's status) are on the screen.
  const [screenWidth, screenHeight] = xdotool('getdisplaygeometry').out.split(' ').map(Number);
  const geometry = Object.fromEntries(xdotool('getwindowgeometry', '--shell', windowId('^Nimbrel$')).out.split('\n')
    .map((line) => line.split('=')).map(([key, value]) => [key, Number(value)]));
  assert.ok(geometry.X >= 0 && geometry.Y >= 0 && geometry.X + geometry.WIDTH <= screenWidth
    && geometry.Y + geometry.HEIGHT <= screenHeight, `${JSON.stringify(geometry)} on ${screenWidth} x ${screenHeight}`);
});

test('the settings window and the tray panel open from the application menu and render', async () => {
  // A page draws its first frame only once its window is on screen.
  activate('settings');
  await use('desktop-settings');
  await waitReady();
  await until('the settings window', () => windowId('^Nimbrel (Settings|设置)$'));
  await screenshot('settings');
  activate('showPanel');
  await use('desktop-tray');
  await until('the panel content', () => run("return document.querySelector('.tray-panel')?.innerText.length > 10"));
  // The panel is as tall as what it shows, without an empty band below.
  let fit = '';
  await until('the panel to fit its content', async () => {
    const content = await run("return Math.ceil(document.querySelector('.tray-panel').getBoundingClientRect().height)");
    const id = windowId('^Nimbrel Menu Bar$');
    const height = id && Number(/HEIGHT=(\d+)/.exec(xdotool('getwindowgeometry', '--shell', id).out)?.[1]);
    fit = `content ${content}, window ${height}`;
    return content >= 100 && Math.abs(height - content) <= 1;
  }).catch((e) => assert.fail(`${e.message}: ${fit}`));
  await screenshot('tray');
  // Escape hides the panel again.
  const panel = await until('the panel window', () => windowId('^Nimbrel Menu Bar$'));
  keys(panel, 'Escape');
  await until('the panel to hide', () => !windowId('^Nimbrel Menu Bar$'));
});

test('smoke mode wakes the control service through the fixture, never launchctl itself', async () => {
  await until('the wake', () => control.calls().some((c) => c.lifecycle?.executable === '/bin/launchctl'));
});

test('the status item and the main window\'s menus follow the gateway state and the desktop language', async () => {
  await until('the stopped indicator', () => lines(/Nimbrel menu bar image: .*state=stopped;/).length > 0);
  assert.ok(lines(/Nimbrel status menu: \[打开 Nimbrel 面板\]/).length > 0);
  const put = await control.call('PUT', '/api/v1/ui-preferences', { language: 'en' });
  assert.equal(put.status, 200, await put.text());
  // The panel is open, so the status is read every two seconds.
  await until('the English menu', () => lines(/Nimbrel status menu: \[Open Nimbrel Dashboard\]\[Network Settings\]\|\[Quit Nimbrel…\]\[Quit Desktop App Only…\]/).length > 0);
  // The menu bar as the shown main window has it, not only as it was asked for.
  await until('the English menu bar', () => /Nimbrel main menu bar: \[Nimbrel\]\[Edit\]\[View\]\[Window\]$/.test(lines(/Nimbrel main menu bar: /).at(-1)));
});

test('a second launch for the same folder hands over to the first', async () => {
  const before = lines(/Nimbrel foreground:/).length;
  const second = spawnSync(desktopBinary, ['--control-dir', control.store], { encoding: 'utf8', timeout: 30000 });
  assert.equal(second.status, 0, second.stderr);
  await until('the first to show its main window', () => lines(/Nimbrel foreground:/).length > before);
});

test('a pending quit refuses changes from the pages, and cancelling it keeps the desktop', async () => {
  await use('dashboard');
  const questions = lines(/Nimbrel dialog: Quit Desktop App Only\?/).length;
  activate('quitDesktop');
  await until('the quit question', () => lines(/Nimbrel dialog: Quit Desktop App Only\?/).length > questions);
  const change = await runAsync(pageFetch, 'POST', '/api/v1/gateway/start');
  assert.equal(change.status, 409);
  assert.equal(change.text, pendingText);
  const read = await runAsync(pageFetch, 'GET', '/api/v1/overview');
  assert.equal(read.status, 200);
  const dialog = await until('the dialog window', () => windowId('^Quit Desktop App Only\\?$'));
  keys(dialog, 'Escape');
  await until('the dialog to close', () => !windowId('^Quit Desktop App Only\\?$'));
  const after = await runAsync(pageFetch, 'POST', '/api/v1/gateway/start');
  assert.notEqual(after.text, pendingText);
});

test('a full quit whose service stop fails leaves the desktop running and says so', async () => {
  // The gateway is stopped, so the full quit asks; the fixture fails the service stop, so the
  // desktop warns instead of ending.
  control.setFixture({ lifecycle_error: true, calls: control.calls() });
  const questions = lines(/Nimbrel dialog: Quit Nimbrel\?/).length;
  activate('quitFull');
  await until('the full quit question', () => lines(/Nimbrel dialog: Quit Nimbrel\?/).length > questions);
  const question = await until('the question window', () => windowId('^Quit Nimbrel\\?$'));
  const warnings = lines(/Nimbrel dialog: Nimbrel$/).length;
  keys(question, 'shift+Tab', 'space');
  await until('the could-not-quit warning', () => lines(/Nimbrel dialog: Nimbrel$/).length > warnings);
  const warning = await until('the warning window', () => windowId('^Nimbrel$', true));
  keys(warning, 'Return');
  await until('the warning to close', () => !windowId('^Nimbrel$', true));
  await use('dashboard');
  assert.equal(await run('return location.pathname'), '/dashboard');
  control.setFixture({ calls: control.calls() });
});

test('the desktop-only quit ends the desktop and leaves the control service running', async () => {
  const questions = lines(/Nimbrel dialog: Quit Desktop App Only\?/).length;
  activate('quitDesktop');
  await until('the quit question', () => lines(/Nimbrel dialog: Quit Desktop App Only\?/).length > questions);
  const dialog = await until('the dialog window', () => windowId('^Quit Desktop App Only\\?$'));
  // The question's default is Cancel; the accepting button is the one before it.
  keys(dialog, 'shift+Tab', 'space');
  await until('the windows to go', () => !windowId('^Nimbrel$') && !windowId('^Quit Desktop App Only\\?$'));
  await until('the desktop to end', async () => {
    try {
      await wd('GET', inSession('/window/handles'));
      return false;
    } catch {
      return true;
    }
  });
  session = undefined;
  const alive = await control.call('GET', '/api/v1/overview');
  assert.equal(alive.status, 200);
});

test('a termination signal closes the desktop and leaves the control service running', async () => {
  const child = spawn(desktopBinary, ['--control-dir', control.store, '--smoke-actions'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  let output = '';
  child.stderr.on('data', (d) => (output += d));
  await until('the main window', () => /Nimbrel window visibility: title=Nimbrel visible=1/.test(output));
  child.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.equal((await control.call('GET', '/api/v1/overview')).status, 200);
});

test('a full quit with the gateway stopped stops the service and ends the desktop', async () => {
  const child = spawn(desktopBinary, ['--control-dir', control.store, '--smoke-actions'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  let output = '';
  child.stderr.on('data', (d) => (output += d));
  await until('the main window', () => /Nimbrel window visibility: title=Nimbrel visible=1/.test(output));
  await until('the first status', () => /state=stopped;/.test(output));
  activate('quitFull');
  await until('the full quit question', () => /Nimbrel dialog: (Quit Nimbrel\?|退出 Nimbrel？)/.test(output));
  const question = await until('the question window', () => windowId('^(Quit Nimbrel\\?|退出 Nimbrel？)$'));
  keys(question, 'shift+Tab', 'space');
  assert.deepEqual(await exited, { code: 0, signal: null });
  const bootouts = control.calls().filter((c) => c.lifecycle?.arguments?.includes('bootout'));
  assert.ok(bootouts.length >= 1, JSON.stringify(control.calls()));
});
