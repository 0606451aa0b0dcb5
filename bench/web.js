// The web version against the native program on this machine, side by side in one run:
// frames per second, the time from the start to the first frame, and the bytes the page
// transfers. Both draw 1920 x 1080; the native program on the X server in DISPLAY. Each
// is started `runs` times, in turn, for `seconds` each; the figures are medians. Then a
// bare WebGL page (bench/webgl-fill.html) in the same browser draws one, two and three
// full-screen pictures a frame: the most frames the browser's WebGL draws of that much.
//
//   node bench/web.js --site build/web --program build/tolvane [--seconds 15] [--runs 3]
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const { serveSite, openChromium } = require('../tests/web/browser');

const options = { seconds: '15', runs: '3' };
for (let i = 2; i + 1 < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const seconds = Number(options.seconds);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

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

const openLargeChromium = async () => {
  const page = await openChromium(['--window-size=1920,1080']);
  await page.send('Emulation.setDeviceMetricsOverride', { width: 1920, height: 1080, deviceScaleFactor: 1, mobile: false });
  return page;
};

// The page in a fresh headless Chromium, 1920 x 1080: milliseconds from the navigation
// to the show's first frame when the viewer clicks as soon as it is ready, the reports,
// the bytes sent.
async function runWeb(server) {
  const page = await openLargeChromium();
  const sentBefore = server.bytesSent();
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
  await page.close();
  return { firstFrame, reports, bytes: server.bytesSent() - sentBefore, heap };
}

// Frames per second of the bare page drawing `quads` full-screen pictures a frame.
async function runFill(server, quads) {
  const page = await openLargeChromium();
  await page.send('Page.navigate', { url: `${server.url}/fill/webgl-fill.html?quads=${quads}` });
  await sleep(2000);
  const before = await page.evaluate('window.frames');
  await sleep(5000);
  const rate = ((await page.evaluate('window.frames')) - before) / 5;
  await page.close();
  return rate;
}

(async () => {
  const fill = fs.readFileSync(path.join(__dirname, 'webgl-fill.html'));
  const server = await serveSite(path.resolve(options.site), { fill: { 'webgl-fill.html': fill } });
  const natives = [], webs = [];
  for (let run = 0; run < Number(options.runs); ++run) {
    natives.push(await runNative());
    webs.push(await runWeb(server));
  }
  const fills = [];
  for (const quads of [1, 2, 3]) fills.push(await runFill(server, quads));

  const nativeRate = median(natives.map((r) => meanRate(r.reports)));
  const webRate = median(webs.map((r) => meanRate(r.reports)));
  const nativeStart = median(natives.map((r) => r.firstFrame));
  const webStart = median(webs.map((r) => r.firstFrame));
  console.log(`| | native | headless Chromium | web / native |`);
  console.log(`|---|---|---|---|`);
  console.log(`| frames per second (median of the runs' mean reports after the second) | ${nativeRate.toFixed(1)} | ${webRate.toFixed(1)} | ${(webRate / nativeRate).toFixed(2)} |`);
  console.log(`| start to the first frame (ms, median) | ${nativeStart} | ${webStart} | ${(webStart / nativeStart).toFixed(2)} |`);
  console.log(`| bytes transferred | ${fs.statSync(path.resolve(options.program)).size} (the program) | ${webs[0].bytes} | |`);
  console.log(`| the program's memory after loading (MiB) | | ${(webs[0].heap / 1048576).toFixed(0)} (the wasm heap) | |`);
  console.log(`| a bare WebGL page drawing 1, 2, 3 full-screen pictures a frame (frames per second) | | ${fills.map((f) => f.toFixed(1)).join(', ')} | |`);
  console.log(`native starts (ms): ${natives.map((r) => r.firstFrame).join(' ')}; rates: ${natives.map((r) => meanRate(r.reports).toFixed(1)).join(' ')}`);
  console.log(`web starts (ms): ${webs.map((r) => r.firstFrame).join(' ')}; rates: ${webs.map((r) => meanRate(r.reports).toFixed(1)).join(' ')}`);
  process.exit(0);
})();
