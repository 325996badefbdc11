// Benchmark of the built GUI as the control service serves it: the size of every file (raw and the
// build's gzip and brotli copies); the time until the dashboard's main window has drawn in headless
// chromium against the first paint of a static file (the icon) from the same service, in the same
// run; and the bytes each load moved over the wire, on a first visit and on a repeat visit.
//   node bench/gui-bench.mjs <dist folder> <nimbrel-control> [runs]
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tests/e2e/browser.mjs';
import { startControl } from '../tests/e2e/control.mjs';

const [dist, controlBinary] = process.argv.slice(2, 4);
const runs = Number(process.argv[4] ?? 15);
if (!dist || !controlBinary) {
  console.error('usage: gui-bench.mjs <dist folder> <nimbrel-control> [runs]');
  process.exit(2);
}
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else if (!/\.(gz|br)$/.test(name)) files.push(path);
  }
};
walk(dist);
const sizeOf = (path) => (existsSync(path) ? statSync(path).size : undefined);
const totals = [0, 0, 0];
const rows = files.map((path) => {
  const raw = statSync(path).size;
  const gz = sizeOf(`${path}.gz`) ?? raw;
  const br = sizeOf(`${path}.br`) ?? raw;
  totals[0] += raw;
  totals[1] += gz;
  totals[2] += br;
  return [relative(dist, path), raw, gz, br];
}).sort((a, b) => b[1] - a[1]);
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log('file'.padEnd(44), 'raw'.padStart(12), 'gzip'.padStart(12), 'brotli'.padStart(12));
for (const [name, raw, gz, br] of rows) console.log(name.padEnd(44), kb(raw).padStart(12), kb(gz).padStart(12), kb(br).padStart(12));
console.log('total'.padEnd(44), kb(totals[0]).padStart(12), kb(totals[1]).padStart(12), kb(totals[2]).padStart(12));

const control = await startControl({ binary: controlBinary, config: join(repo, 'examples/config.example.yaml') });

// Time from navigation start until the main window's navigation is in the page and painted (the
// next animation frame).
const recordReady = () => {
  const observer = new MutationObserver(() => {
    if (window.__readyAt || !document.querySelector('.app .nav-list')) return;
    observer.disconnect();
    requestAnimationFrame(() => {
      window.__readyAt = performance.now();
    });
  });
  observer.observe(document, { childList: true, subtree: true });
};
// Bytes on the wire of the document and every resource it loaded so far, and their decoded size.
const wireBytes = () => performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
  .reduce((sum, e) => [sum[0] + e.transferSize, sum[1] + e.decodedBodySize], [0, 0]);

const browser = await launchChromium();
async function measure(url, ready, { repeat = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  await context.addInitScript(recordReady);
  const page = await context.newPage();
  await page.goto(typeof url === 'function' ? await url() : url);
  const ms = await ready(page);
  // The dashboard keeps its events stream open, so the network never idles: what the first moment
  // after the first paint loaded is the load.
  await page.waitForTimeout(500);
  const [wire, decoded] = await page.evaluate(wireBytes);
  // Fetches of the icon that went to the service (a copy from the browser's cache moves no bytes).
  const firstIcons = await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((e) => new URL(e.name).pathname === '/nimbrel-icon.png' && e.transferSize > 0).length);
  let again;
  if (repeat) {
    // A repeat visit in the same browser: the hashed files come from its cache without a request.
    await page.goto(`${control.base}/dashboard`);
    await ready(page);
    await page.waitForTimeout(500);
    again = (await page.evaluate(wireBytes))[0];
  }
  await context.close();
  return { ms, wire, decoded, icons: firstIcons, again };
}
const staticPaint = (page) => page.waitForFunction(() => {
  const paint = performance.getEntriesByName('first-paint')[0] ?? performance.getEntriesByName('first-contentful-paint')[0];
  return paint ? paint.startTime : undefined;
}).then((h) => h.jsonValue());
const appReady = (page) => page.waitForFunction(() => window.__readyAt).then((h) => h.jsonValue());

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const staticFile = `${control.base}/nimbrel-icon.png`;
const dashboard = () => control.bootstrapLink('dashboard');
const staticTimes = [];
const appTimes = [];
await measure(staticFile, staticPaint);
let last = await measure(dashboard, appReady, { repeat: true });
for (let i = 0; i < runs; i++) {
  staticTimes.push((await measure(staticFile, staticPaint)).ms);
  last = await measure(dashboard, appReady, { repeat: i === runs - 1 });
  appTimes.push(last.ms);
}
await browser.close();
await control.stop();
const s = median(staticTimes);
const a = median(appTimes);
console.log(`dashboard first paint (median of ${runs}): ${a.toFixed(1)} ms vs a static file from the same service ${s.toFixed(1)} ms, ratio ${(a / s).toFixed(2)}x (aim: <= 2x)`);
console.log(`bytes transferred by one dashboard load: ${kb(last.wire)} on the wire for ${kb(last.decoded)} of content (${(last.wire / last.decoded).toFixed(2)}); repeat visit ${kb(last.again)}; icon fetched from the service ${last.icons} time(s)`);
