// Browser tests of the web GUI: the real pages in headless chromium, served by the real control
// service on an ephemeral loopback port, and by its LAN listener on a private IPv4 address of this
// machine (a loopback stand-in takes its place where the machine has none).
//   NIMBREL_CONTROL=<nimbrel-control> NIMBREL_WEB_DIST=<built GUI> node --test tests/e2e/gui.e2e.mjs
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, openPage, screenshot, waitReady } from './browser.mjs';
import { startControl } from './control.mjs';
import { startFakeLan } from './fake-lan.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const controlBinary = process.env.NIMBREL_CONTROL;
const dist = process.env.NIMBREL_WEB_DIST ?? join(repo, 'web/dist');
const lanPassword = 'correct horse battery staple';
const csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'";

// Endpoints that this build of the control service does not have yet answer 501, and off a Mac the
// network page's reads of the Mac's interfaces answer 422 (the page says so itself); the browser
// logs those loads, and they are no fault of the pages.
const pageFaults = (problems) => problems.filter((p) => !/status of (501 \(Not Implemented\)|422 \(Unprocessable)/.test(p));

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

// Switches the interface language through the quick settings, reloads, and switches back.
async function switchLanguage(page) {
  await page.locator('.status-button').click();
  await page.getByRole('button', { name: '界面语言' }).click();
  await page.getByRole('option', { name: 'English', exact: true }).click();
  await page.waitForSelector('.nav-list a:has-text("Devices")');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.locator('h1#page-title').innerText(), 'Devices and rules');
  await page.reload();
  await waitReady(page);
  await page.waitForSelector('.nav-list a:has-text("Overview")');
  await page.locator('.status-button').click();
  await page.getByRole('button', { name: 'Interface language' }).click();
  await page.getByRole('option', { name: '简体中文', exact: true }).click();
  await page.waitForSelector('.nav-list a:has-text("总览")');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hans');
}

describe('on the loopback listener of nimbrel-control', { skip: !controlBinary && 'NIMBREL_CONTROL is not set' }, () => {
  let control;
  before(async () => {
    control = await startControl({ binary: controlBinary, config: join(repo, 'examples/config.example.yaml') });
  });
  after(async () => {
    await control?.stop();
  });

  test('the printed link signs in once and opens the main window without console errors', async () => {
    const { context, page, problems } = await openPage(browser);
    const reply = await page.goto(control.printedLink);
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    assert.equal(reply.status(), 200);
    const headers = reply.headers();
    assert.equal(headers['content-security-policy'], csp);
    assert.equal(headers['x-frame-options'], 'DENY');
    assert.equal(headers['x-content-type-options'], 'nosniff');
    assert.equal(headers['content-type'], 'text/html; charset=utf-8');
    await waitReady(page);
    await page.waitForSelector('.status-button:not(.state-connecting)');
    assert.equal(await page.locator('.nav-list a').count(), 8);
    assert.equal(await page.locator('.nav-list a[aria-current="page"]').textContent(), '◈总览');
    assert.equal(await page.locator('.session-expired').count(), 0);
    await page.waitForTimeout(300);
    await screenshot(page, 'main-window-1280x800');
    assert.deepEqual(pageFaults(problems), []);

    const again = await browser.newContext();
    const second = await again.newPage();
    const refused = await second.goto(control.printedLink);
    assert.equal(refused.status(), 401);
    assert.match(await second.content(), /Bootstrap link is invalid or expired/);
    await again.close();
    await context.close();
  });

  // The saved language outlives the page, so each test that depends on it starts from "system".
  const followSystemLanguage = async () => {
    const reply = await control.call('PUT', '/api/v1/ui-preferences', { language: 'system' });
    assert.equal(reply.status, 200, await reply.text());
  };
  const savedLanguage = async () => (await (await control.call('GET', '/api/v1/ui-preferences')).json()).language;

  test('the interface language switches to English and back, and survives a reload', async (t) => {
    await followSystemLanguage();
    t.after(followSystemLanguage);
    const { context, page, problems } = await openPage(browser);
    await page.goto(await control.bootstrapLink('devices'));
    await waitReady(page);
    assert.equal(new URL(page.url()).pathname, '/devices');
    await switchLanguage(page);
    // The choice is the service's, not the browser's: a program asking it sees the same.
    assert.equal(await savedLanguage(), 'zh-Hans');
    assert.deepEqual(pageFaults(problems), []);
    await context.close();
  });

  test('an English browser gets the English table from the embedded files', async () => {
    await followSystemLanguage();
    const { context, page, problems } = await openPage(browser, { locale: 'en-US' });
    await page.goto(await control.bootstrapLink('network'));
    await waitReady(page);
    await page.waitForSelector('.nav-list a:has-text("Network")');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.locator('.nav-list a[aria-current="page"]').textContent(), '⌁Network');
    // A choice reads as a word of the page's language, not as the configuration's raw value.
    const transparent = page.locator('label.field:has(code:text-is("transparent.mode")) select option');
    await transparent.first().waitFor({ state: 'attached' });
    assert.deepEqual(await transparent.allInnerTexts(), ['Off', 'TUN']);
    assert.deepEqual(pageFaults(problems), []);
    await context.close();
  });

  // Each time the root's content is replaced, its markup with the attributes in one order (the UI
  // library sets an image's source last).
  const recordRootContent = () => {
    window.rootContents = [];
    const markup = (node) => {
      if (node.nodeType === Node.TEXT_NODE) return node.data;
      if (node.nodeType !== Node.ELEMENT_NODE) return '';
      const attributes = [...node.attributes].map((a) => `${a.name}="${a.value}"`).sort().join(' ');
      return `<${node.localName} ${attributes}>${[...node.childNodes].map(markup).join('')}</${node.localName}>`;
    };
    new MutationObserver((records) => {
      const root = document.getElementById('root');
      if (root && records.some((r) => r.target === root && r.type === 'childList')) window.rootContents.push([...root.childNodes].map(markup).join(''));
    }).observe(document, { childList: true, subtree: true });
  };

  // The frame stands for the first render of a window whose first reads have not been answered yet;
  // when they have, that render is the frame with their data, never a frame without it once more.
  test("the frame put up while the UI library loads is the main window's first render, in each language", async () => {
    await followSystemLanguage();
    for (const [locale, overview, answered] of [['zh-CN', '总览', false], ['en-US', 'Overview', false], ['zh-CN', '总览', true]]) {
      const { context, page, problems } = await openPage(browser, { locale });
      await page.addInitScript(recordRootContent);
      let release = () => undefined;
      const held = new Promise((resolve) => (release = resolve));
      if (!answered) await page.route('**/api/v1/overview', async (route) => {
        await held;
        await route.continue().catch(() => undefined);
      });
      // Answered: the start-up module is held until the first reads have been answered, so that its
      // render comes after them however slow the machine (its wait for them is short by design).
      if (answered) {
        const reads = new Set(['/api/v1/overview', '/api/v1/operations', '/api/v1/device-traffic']);
        const finished = new Promise((resolve) => {
          page.on('requestfinished', (request) => {
            if (reads.delete(new URL(request.url()).pathname) && reads.size === 0) resolve();
          });
        });
        await page.route('**/assets/main-*.js', async (route) => {
          await Promise.race([finished, new Promise((resolve) => setTimeout(resolve, 15000))]);
          await route.continue().catch(() => undefined);
        });
      }
      await page.goto(await control.bootstrapLink('dashboard'));
      await waitReady(page);
      release();
      // The parser's start-up screen comes first.
      const [frame, firstRender] = (await page.evaluate(() => window.rootContents)).filter((content) => !content.includes('class="startup"'));
      assert.match(frame, /class="nav-list"/, locale);
      assert.ok(frame.includes(overview), locale);
      assert.match(frame, /data-state="connecting"/, locale);
      if (answered) {
        assert.match(firstRender, /data-state="stopped"/, locale);
        assert.match(firstRender, /class="device-table/, locale);
        const navigation = (markup) => /<nav .*<\/nav>/.exec(markup)?.[0];
        assert.equal(navigation(firstRender), navigation(frame), locale);
      } else {
        assert.equal(firstRender, frame, locale);
      }
      assert.deepEqual(pageFaults(problems), []);
      await context.close();
    }
  });

  test('at phone width the sidebar becomes a modal menu', async () => {
    const { context, page, problems } = await openPage(browser, { width: 390, height: 844 });
    await page.goto(await control.bootstrapLink('devices'));
    await waitReady(page);
    await page.waitForSelector('.topbar');
    assert.equal(await page.locator('.sidebar').isVisible(), false);
    await page.waitForTimeout(300);
    await screenshot(page, 'main-window-phone');
    await page.getByRole('button', { name: '菜单' }).click();
    await page.waitForSelector('.sidebar.open');
    await screenshot(page, 'main-window-phone-menu');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.sidebar', { state: 'hidden' });
    assert.deepEqual(pageFaults(problems), []);
    await context.close();
  });

  test('a page without a session shows the expired screen', async () => {
    const { context, page } = await openPage(browser);
    await page.goto(`${control.base}/dashboard`);
    await waitReady(page);
    await page.waitForSelector('text=Web GUI 与 Nimbrel 的安全连接已过期');
    await context.close();
  });
});

describe('on the LAN listener', () => {
  // The real listener binds a private IPv4 address of the machine; without one (or without the
  // service) the pages are served by the stand-in, and the test says so.
  let control;
  let lan;
  let note;
  before(async () => {
    if (controlBinary) {
      control = await startControl({ binary: controlBinary, config: join(repo, 'examples/config.example.yaml') });
      const real = await control.enableLAN(lanPassword);
      if (real) {
        // The browser runs here, so the service counts it as a client on the machine itself.
        lan = { url: real.url, localClient: true, close: async () => {} };
        note = `real LAN listener of nimbrel-control on ${real.ipv4}:${real.port} (${real.interface})`;
        return;
      }
      note = 'this machine has no private IPv4 address for the LAN listener: using the loopback stand-in';
      await control.stop();
      control = undefined;
    } else {
      note = 'NIMBREL_CONTROL is not set: using the loopback stand-in for the LAN listener';
    }
    lan = { ...(await startFakeLan({ dist, password: lanPassword })), localClient: false };
  });
  after(async () => {
    await lan?.close();
    await control?.stop();
  });

  test('the sign-in card refuses a wrong password, then the main window switches language', async (t) => {
    t.diagnostic(note);
    const { context, page, problems } = await openPage(browser);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${lan.url}/devices`);
    await waitReady(page);
    const field = page.getByLabel('管理密码');
    await field.waitFor();
    await screenshot(page, 'lan-sign-in-phone');
    const signIn = async (password) => {
      await field.fill(password);
      const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/auth/login');
      await page.getByRole('button', { name: '登录' }).click();
      const reply = await answer;
      return { status: reply.status(), body: await reply.json() };
    };
    const refused = await signIn('not the password');
    assert.equal(refused.status, 401);
    assert.equal(refused.body.error.code, 'password_incorrect');
    await page.waitForSelector('text=管理密码不正确。');
    assert.equal(await field.inputValue(), '');
    const accepted = await signIn(lanPassword);
    assert.equal(accepted.status, 200);
    assert.deepEqual(accepted.body, { ...accepted.body, mode: 'lan', authenticated: true, local_client: lan.localClient });
    await page.waitForSelector('.topbar');
    assert.equal(await page.locator('.lan-card').count(), 0);

    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForSelector('.sidebar');
    await page.waitForSelector('.status-button:not(.state-connecting)');
    await page.waitForTimeout(300);
    await screenshot(page, 'main-window-lan-1280x800');
    await page.locator('.status-button').click();
    await page.getByRole('button', { name: '界面语言' }).waitFor();
    // A browser on the machine itself (the real listener here) leaves the password to the machine's
    // own settings; only a browser elsewhere on the LAN gets the account controls.
    assert.equal(await page.getByRole('button', { name: '修改管理密码' }).count(), lan.localClient ? 0 : 1);
    await screenshot(page, 'main-window-lan-quick-settings');
    await page.keyboard.press('Escape');
    await switchLanguage(page);
    // Only the refused sign-in shows up as a failed request.
    assert.deepEqual(pageFaults(problems).filter((p) => !p.includes('status of 401')), []);
    await context.close();
  });
});
