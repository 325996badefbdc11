// Benchmark of the built GUI: the size of every file (raw and gzip) and the time until the main
// window has drawn in headless chromium, against the empty shell page (the splash alone, no script)
// loaded from the same loopback server in the same run.
//   node bench/gui-bench.mjs <dist folder> [runs]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';
import { launchChromium } from '../tests/e2e/browser.mjs';
import { startFakeLan } from '../tests/e2e/fake-lan.mjs';

const dist = process.argv[2];
const runs = Number(process.argv[3] ?? 15);
if (!dist) {
  console.error('usage: gui-bench.mjs <dist folder> [runs]');
  process.exit(2);
}

const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push(path);
  }
};
walk(dist);
let rawTotal = 0;
let gzipTotal = 0;
const rows = files.map((path) => {
  const data = readFileSync(path);
  const gz = gzipSync(data, { level: 9 }).length;
  rawTotal += data.length;
  gzipTotal += gz;
  return [relative(dist, path), data.length, gz];
}).sort((a, b) => b[2] - a[2]);
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log('file'.padEnd(44), 'raw'.padStart(12), 'gzip'.padStart(12));
for (const [name, raw, gz] of rows) console.log(name.padEnd(44), kb(raw).padStart(12), kb(gz).padStart(12));
console.log('total'.padEnd(44), kb(rawTotal).padStart(12), kb(gzipTotal).padStart(12));

// The empty shell: the same page without its script, so only the splash draws.
const shell = readFileSync(join(dist, 'index.html'), 'utf8').replace(/<script[^>]*><\/script>/g, '');
const baseline = createServer((req, res) => {
  if (req.url === '/nimbrel-icon.png') {
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(readFileSync(join(dist, 'nimbrel-icon.png')));
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(shell);
});
await new Promise((resolve) => baseline.listen(0, '127.0.0.1', resolve));
const app = await startFakeLan({ dist, password: 'unused-password', mode: 'local' });

// Time from navigation start until the main window's navigation is in the page and painted (the
// next animation frame), or until the first paint of the empty shell.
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
const browser = await launchChromium();
async function measure(url, ready) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  await context.addInitScript(recordReady);
  const page = await context.newPage();
  await page.goto(url);
  const ms = await ready(page);
  await context.close();
  return ms;
}
const shellPaint = (page) => page.waitForFunction(() => {
  const paint = performance.getEntriesByName('first-paint')[0];
  return paint ? paint.startTime : undefined;
}).then((h) => h.jsonValue());
const appReady = (page) => page.waitForFunction(() => window.__readyAt).then((h) => h.jsonValue());

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const shellTimes = [];
const appTimes = [];
await measure(`http://127.0.0.1:${baseline.address().port}/`, shellPaint);
await measure(`${app.url}/dashboard`, appReady);
for (let i = 0; i < runs; i++) {
  shellTimes.push(await measure(`http://127.0.0.1:${baseline.address().port}/`, shellPaint));
  appTimes.push(await measure(`${app.url}/dashboard`, appReady));
}
await browser.close();
await app.close();
baseline.close();
const s = median(shellTimes);
const a = median(appTimes);
console.log(`first render (median of ${runs}): main window ${a.toFixed(1)} ms, empty shell ${s.toFixed(1)} ms, ratio ${(a / s).toFixed(2)}x`);
