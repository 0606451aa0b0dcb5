// The web version against the native program on this machine, side by side in one run:
// frames per second, the time from the start to the first frame, and the bytes the page
// transfers. Both draw 1920 x 1080; the native program on the X server in DISPLAY.
//
//   node bench/web.js --site build/web --program build/tolvane [--seconds 20]
'use strict';

const childProcess = require('child_process');
const path = require('path');
const { serveSite, openChromium } = require('../tests/web/browser');

const options = { seconds: '20' };
for (let i = 2; i + 1 < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const seconds = Number(options.seconds);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The frames-per-second reports after the first two (the start's), their mean.
const meanRate = (reports) => {
  const steady = reports.slice(2);
  return steady.reduce((a, b) => a + b, 0) / Math.max(steady.length, 1);
};

// The native program for `seconds`: milliseconds from its start to its window's first
// frame (the loop begins right after "Mapped Window"), and its reports.
function runNative() {
  return new Promise((resolve) => {
    const started = Date.now();
    let output = '', firstFrame = null;
    const child = childProcess.spawn(path.resolve(options.program), [], { stdio: ['ignore', 'pipe', 'inherit'] });
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (firstFrame === null && output.includes('[uGLX] INFO: Mapped Window')) firstFrame = Date.now() - started;
    });
    setTimeout(() => child.kill('SIGTERM'), seconds * 1000);
    child.on('exit', () => resolve({ firstFrame, reports: [...output.matchAll(/ *(\d+) fps\r/g)].map((m) => Number(m[1])) }));
  });
}

// The page in headless Chromium, 1920 x 1080: milliseconds from the navigation to the
// show's first frame when the viewer clicks as soon as it is ready, the reports, bytes.
async function runWeb() {
  const server = await serveSite(path.resolve(options.site), {});
  const page = await openChromium(['--window-size=1920,1080']);
  await page.send('Emulation.setDeviceMetricsOverride', { width: 1920, height: 1080, deviceScaleFactor: 1, mobile: false });
  const started = Date.now();
  await page.send('Page.navigate', { url: `${server.url}/show/` });
  while (!(await page.evaluate('window.tolvanePage && tolvanePage.phase === "ready"').catch(() => false))) await sleep(20);
  await page.evaluate('document.getElementById("start").click()', true);
  // The first pass draws in the next animation frame; the one after it follows it.
  await page.evaluate('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
  const firstFrame = Date.now() - started;
  const heap = await page.evaluate('tolvanePage.heapBytes');
  await sleep(seconds * 1000);
  const reports = (await page.evaluate('tolvanePage.lines')).filter((l) => / fps\r$/.test(l)).map((l) => parseInt(l, 10));
  const bytes = server.bytesSent();
  await page.close();
  return { firstFrame, reports, bytes, heap };
}

(async () => {
  const native = await runNative();
  const web = await runWeb();
  const nativeRate = meanRate(native.reports), webRate = meanRate(web.reports);
  console.log(`| | native | headless Chromium | web / native |`);
  console.log(`|---|---|---|---|`);
  console.log(`| frames per second (mean of the reports after the second) | ${nativeRate.toFixed(1)} | ${webRate.toFixed(1)} | ${(webRate / nativeRate).toFixed(2)} |`);
  console.log(`| start to the first frame (ms) | ${native.firstFrame} | ${web.firstFrame} | ${(web.firstFrame / native.firstFrame).toFixed(2)} |`);
  console.log(`| bytes transferred | ${require('fs').statSync(path.resolve(options.program)).size} (the program) | ${web.bytes} | |`);
  console.log(`| the program's memory after loading (MiB) | | ${(web.heap / 1048576).toFixed(0)} (the wasm heap) | |`);
  console.log(`native reports: ${native.reports.join(' ')}`);
  console.log(`web reports: ${web.reports.join(' ')}`);
  process.exit(0);
})();
