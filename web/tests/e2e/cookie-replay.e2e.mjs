// A session cookie is sent to every port of its host, so a server another local user runs on the
// same address receives it. Browser tests against the real control service: the cookie does reach
// such a server, yet replayed there without the session's proof it opens no route of the route
// table, while the GUI that signed in keeps working, also after a reload and in a second tab.
//   NIMBREL_CONTROL=<nimbrel-control> node --test tests/e2e/cookie-replay.e2e.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchChromium, openPage, waitReady } from './browser.mjs';
import { startControl } from './control.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const controlBinary = process.env.NIMBREL_CONTROL;
const lanPassword = 'correct horse battery staple';

// The routes behind authentication, read from the service's own route table so that a route added
// later is replayed as well: [method, path] with every "{name}" filled in.
function guardedRoutes(listener) {
  const source = readFileSync(join(repo, 'internal/controlapi/server/routes.cpp'), 'utf8');
  const routes = [];
  for (const m of source.matchAll(/\{"(GET|POST|PUT|DELETE)", "([^"]+)"(?:, (k\w+))?(?:, (true|false))?/g)) {
    const [, method, path, where = 'kBoth', auth = 'true'] = m;
    if (auth !== 'true' || (where !== 'kBoth' && where !== listener)) continue;
    routes.push([method, path.replace(/\{[^}]+\}/g, 'x1')]);
  }
  return routes;
}

// Another program's server on `host`: it answers every request and keeps the cookies it was sent.
async function foreignServer(host) {
  const cookies = [];
  const server = createServer((req, res) => {
    if (req.headers.cookie) cookies.push(req.headers.cookie);
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<p>elsewhere</p>');
  });
  await new Promise((done) => server.listen(0, host, done));
  return { url: `http://${host}:${server.address().port}/`, cookies, close: () => new Promise((done) => server.close(done)) };
}

// Replays `cookie` on every route with the service's own Origin set by hand, as the probe did.
async function replay(base, routes, cookie, extra = {}) {
  const answers = [];
  for (const [method, path] of routes) {
    const controller = new AbortController();
    const reply = await fetch(`${base}${path}`, {
      method,
      headers: { Cookie: cookie, Origin: base, 'Content-Type': 'application/json', ...extra },
      body: method === 'GET' ? undefined : '{}',
      signal: controller.signal,
    });
    answers.push(`${reply.status} ${method} ${path}`);
    controller.abort();
  }
  return answers;
}

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

describe('a session cookie replayed from another port', { skip: !controlBinary && 'NIMBREL_CONTROL is not set' }, () => {
  let control;
  let foreign;
  before(async () => {
    control = await startControl({ binary: controlBinary, config: join(repo, 'examples/config.example.yaml') });
    foreign = await foreignServer('127.0.0.1');
  });
  after(async () => {
    await foreign?.close();
    await control?.stop();
  });

  test('reaches the other port but opens no guarded route without its proof', async () => {
    const { context, page } = await openPage(browser);
    await page.goto(await control.bootstrapLink('devices'));
    await waitReady(page);
    // The proof left the address at once; the page keeps it in its origin's storage.
    assert.equal(new URL(page.url()).hash, '');
    const proof = await page.evaluate(() => localStorage.getItem('nimbrel-session-proof'));
    assert.match(proof, /^[0-9a-f]{64}$/);

    // A reload and a second tab of the same origin are still signed in.
    await page.reload();
    await waitReady(page);
    await page.waitForSelector('.status-button:not(.state-connecting)');
    assert.equal(await page.locator('.session-expired').count(), 0);
    const second = await context.newPage();
    await second.goto(`${control.base}/network`);
    await waitReady(second);
    await second.waitForSelector('.status-button:not(.state-connecting)');
    assert.equal(await second.locator('.session-expired').count(), 0);

    await page.goto(foreign.url);
    const stolen = foreign.cookies.map((c) => /nimbrel_session=[0-9a-f]{64}/.exec(c)?.[0]).find(Boolean);
    assert.ok(stolen, `the browser sent no session cookie to ${foreign.url}: ${foreign.cookies}`);

    const routes = guardedRoutes('kLoopback');
    assert.ok(routes.length > 60, `${routes.length} routes read from the route table`);
    const answers = await replay(control.base, routes, stolen);
    assert.deepEqual(answers.filter((a) => !a.startsWith('401 ')), []);
    const streamed = await fetch(`${control.base}/api/v1/events`, { headers: { Cookie: stolen } });
    assert.equal(streamed.status, 401);
    // The same cookie with the page's proof is a session: the proof, not the cookie, is what counts.
    const proven = await fetch(`${control.base}/api/v1/operations`, { headers: { Cookie: stolen, 'X-Nimbrel-Session-Proof': proof } });
    assert.equal(proven.status, 200);
    await context.close();
  });
});

describe('a LAN session cookie replayed from another port', { skip: !controlBinary && 'NIMBREL_CONTROL is not set' }, () => {
  let control;
  let lan;
  let foreign;
  before(async () => {
    control = await startControl({ binary: controlBinary, config: join(repo, 'examples/config.example.yaml') });
    lan = await control.enableLAN(lanPassword);
    if (lan) foreign = await foreignServer(lan.ipv4);
  });
  after(async () => {
    await foreign?.close();
    await control?.stop();
  });

  test('reaches the other port but opens no guarded LAN route without its proof', async (t) => {
    if (!lan) {
      t.skip('this machine has no private IPv4 address for the LAN listener');
      return;
    }
    const { context, page } = await openPage(browser);
    await page.goto(`${lan.url}/devices`);
    await waitReady(page);
    await page.getByLabel('管理密码').fill(lanPassword);
    await page.getByRole('button', { name: '登录' }).click();
    await page.waitForSelector('.status-button:not(.state-connecting)');
    await page.reload();
    await waitReady(page);
    await page.waitForSelector('.status-button:not(.state-connecting)');
    assert.equal(await page.getByLabel('管理密码').count(), 0);

    await page.goto(foreign.url);
    const stolen = foreign.cookies.map((c) => /nimbrel_lan_session=[0-9a-f]{64}/.exec(c)?.[0]).find(Boolean);
    assert.ok(stolen, `the browser sent no LAN session cookie to ${foreign.url}: ${foreign.cookies}`);

    const routes = guardedRoutes('kLAN');
    assert.ok(routes.length > 60, `${routes.length} routes read from the route table`);
    const answers = await replay(lan.url, routes, stolen);
    assert.deepEqual(answers.filter((a) => !a.startsWith('401 ')), []);
    const state = await (await fetch(`${lan.url}/api/v1/auth/session`, { headers: { Cookie: stolen } })).json();
    assert.equal(state.authenticated, false);
    assert.equal(state.session_proof, undefined);
    // A replayed logout leaves the session to its browser.
    await fetch(`${lan.url}/api/v1/auth/logout`, { method: 'POST', headers: { Cookie: stolen, Origin: lan.url } });
    await page.goto(`${lan.url}/dashboard`);
    await waitReady(page);
    await page.waitForSelector('.status-button:not(.state-connecting)');
    assert.equal(await page.getByLabel('管理密码').count(), 0);
    await context.close();
  });
});
