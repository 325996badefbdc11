// Benchmark of the built GUI as the control service serves it: the size of every file (raw and the
// build's gzip and brotli copies); in headless chromium, the time until the dashboard shows its data
// (the window signals ready and its gateway card and device list show the service's answers) and
// until its navigation has drawn, against the first paint of a static file (the icon) from the same
// service, in interleaved runs; and the bytes each load moved over the wire, on a first visit and on
// a repeat visit.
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

// Times from navigation start until the main window's navigation is in the page and painted (the
// next animation frame), and until its data is: the window has signalled ready, the gateway card
// shows a state read from the service and the device list a reading of the device traffic; for the
// static file, its first paint. The page reports them on its console as they come: a check that
// polled the page would run scripts of its own there, on the same thread as the page's start-up.
const recordReady = () => {
  const report = (key, at) => console.debug(`nimbrel-bench ${key} ${at}`);
  const painted = (key) => requestAnimationFrame(() => report(key, performance.now()));
  let paint = false;
  new PerformanceObserver((list) => {
    const first = list.getEntries().find((e) => e.name === 'first-paint' || e.name === 'first-contentful-paint');
    if (first && !paint) {
      paint = true;
      report('paint', first.startTime);
    }
  }).observe({ type: 'paint', buffered: true });
  let menu = false;
  let data = false;
  const observer = new MutationObserver(() => {
    if (!menu && document.querySelector('.app .nav-list')) {
      menu = true;
      painted('menu');
    }
    if (!data && document.documentElement.dataset.uiReady === 'true'
      && document.querySelector('#gateway-state:not([data-state="connecting"])')
      && document.querySelector('.active-devices .device-table')) {
      data = true;
      painted('data');
    }
    if (menu && data) observer.disconnect();
  });
  observer.observe(document, { childList: true, subtree: true, attributes: true });
};
// The marks a page reports from here on; `wait(keys)` gives their times once all have come.
function listen(page) {
  const seen = {};
  const waiting = new Set();
  const onConsole = (message) => {
    const match = /^nimbrel-bench (\w+) ([\d.]+)$/.exec(message.text());
    if (!match) return;
    seen[match[1]] = Number(match[2]);
    for (const check of [...waiting]) check();
  };
  page.on('console', onConsole);
  const wait = (keys) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${keys.filter((k) => !(k in seen)).join(', ')} within 15 s`)), 15000);
    const check = () => {
      if (!keys.every((k) => k in seen)) return;
      waiting.delete(check);
      clearTimeout(timer);
      page.off('console', onConsole);
      resolve(keys.map((k) => seen[k]));
    };
    waiting.add(check);
    check();
  });
  return wait;
}
// Bytes on the wire of the document and every resource it loaded so far, and their decoded size.
const wireBytes = () => performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
  .reduce((sum, e) => [sum[0] + e.transferSize, sum[1] + e.decodedBodySize], [0, 0]);

const browser = await launchChromium();
async function measure(url, keys, { repeat = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  await context.addInitScript(recordReady);
  const page = await context.newPage();
  const target = typeof url === 'function' ? await url() : url;
  let marks = listen(page);
  await page.goto(target);
  const times = await marks(keys);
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
    marks = listen(page);
    await page.goto(`${control.base}/dashboard`);
    await marks(keys);
    await page.waitForTimeout(500);
    again = (await page.evaluate(wireBytes))[0];
  }
  await context.close();
  return { times, wire, decoded, icons: firstIcons, again };
}
const staticPaint = ['paint'];
const appReady = ['data', 'menu'];

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor(values.length / 2)];
const spread = (values, digits = 1, unit = ' ms') => {
  const v = sorted(values);
  return `${v[0].toFixed(digits)}/${median(v).toFixed(digits)}/${v[v.length - 1].toFixed(digits)}${unit}`;
};
const staticFile = `${control.base}/nimbrel-icon.png`;
const dashboard = () => control.bootstrapLink('dashboard');
const staticTimes = [];
const dataTimes = [];
const menuTimes = [];
await measure(staticFile, staticPaint);
let last = await measure(dashboard, appReady, { repeat: true });
for (let i = 0; i < runs; i++) {
  staticTimes.push((await measure(staticFile, staticPaint)).times[0]);
  last = await measure(dashboard, appReady, { repeat: i === runs - 1 });
  dataTimes.push(last.times[0]);
  menuTimes.push(last.times[1]);
}
await browser.close();
await control.stop();
// Each dashboard load against the static paint of the run just before it.
const ratios = (times) => times.map((t, i) => t / staticTimes[i]);
console.log(`static icon from the same service, first paint (min/median/max of ${runs}): ${spread(staticTimes)}`);
console.log(`dashboard, cold: data shown ${spread(dataTimes)}, ratio ${spread(ratios(dataTimes), 2, 'x')} (aim: <= 2x)`);
console.log(`dashboard, cold: menu painted ${spread(menuTimes)}, ratio ${spread(ratios(menuTimes), 2, 'x')}`);
console.log(`bytes transferred by one dashboard load: ${kb(last.wire)} on the wire for ${kb(last.decoded)} of content (${(last.wire / last.decoded).toFixed(2)}); repeat visit ${kb(last.again)}; icon fetched from the service ${last.icons} time(s)`);
