// One headless chromium for all browser tests of a run (Debian's package; Playwright's own browser
// builds are not used), and the checks every page load shares.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const artifacts = process.env.NIMBREL_ARTIFACTS ?? join(process.cwd(), 'test-results');
mkdirSync(artifacts, { recursive: true });

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
    headless: true,
  });
}

// A page that records console errors and failed requests, so a test can insist on none. Its
// requests are kept apart from those (a navigation cancels some on purpose): `requests()` tells
// which are still unanswered and which failed, for the evidence a failed test leaves.
export async function openPage(browser, { width = 1280, height = 800, locale = 'zh-CN' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const opened = new Map();
  const failed = [];
  const since = Date.now();
  const stamp = () => `+${((Date.now() - since) / 1000).toFixed(2)}s`;
  page.on('request', (r) => opened.set(r, stamp()));
  page.on('requestfinished', (r) => opened.delete(r));
  page.on('requestfailed', (r) => {
    failed.push(`${stamp()} ${r.method()} ${r.url()}: ${r.failure()?.errorText ?? 'failed'} (sent ${opened.get(r)})`);
    opened.delete(r);
  });
  const requests = () => ({
    unanswered: [...opened].map(([r, at]) => `${r.method()} ${r.url()} (sent ${at}, now ${stamp()})`),
    failed: [...failed],
  });
  return { context, page, problems, requests };
}

export async function waitReady(page) {
  await page.waitForSelector('html[data-ui-ready="true"]', { timeout: 15000 });
}

export async function screenshot(page, name) {
  const path = join(artifacts, `${name}.png`);
  await page.screenshot({ path, fullPage: false });
  return path;
}

// What a failed test leaves of a page: a screenshot, and what the page recorded (its problems, the
// requests it never had answered or that failed, its text) beside it. Never fails itself, so the
// test's own failure is the one reported.
export async function keepEvidence(tab, name, extra = '') {
  const shot = await screenshot(tab.page, name).catch((e) => `no screenshot: ${e.message}`);
  const { unanswered, failed } = tab.requests?.() ?? { unanswered: [], failed: [] };
  const text = await tab.page.locator('body').innerText({ timeout: 2000 }).catch((e) => `(unreadable: ${e.message})`);
  const report = [
    `page: ${tab.page.url()}`,
    `screenshot: ${shot}`,
    `problems:\n${tab.problems.join('\n') || '(none)'}`,
    `unanswered requests:\n${unanswered.join('\n') || '(none)'}`,
    `failed requests:\n${failed.join('\n') || '(none)'}`,
    `page text:\n${text}`,
    extra,
  ].join('\n\n');
  const path = join(artifacts, `${name}.txt`);
  writeFileSync(path, report);
  return path;
}
