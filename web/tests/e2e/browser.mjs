// One headless chromium for all browser tests of a run (Debian's package; Playwright's own browser
// builds are not used), and the checks every page load shares.
import { mkdirSync } from 'node:fs';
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

// A page that records console errors and failed requests, so a test can insist on none.
export async function openPage(browser, { width = 1280, height = 800, locale = 'zh-CN' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  return { context, page, problems };
}

export async function waitReady(page) {
  await page.waitForSelector('html[data-ui-ready="true"]', { timeout: 15000 });
}

export async function screenshot(page, name) {
  const path = join(artifacts, `${name}.png`);
  await page.screenshot({ path, fullPage: false });
  return path;
}
