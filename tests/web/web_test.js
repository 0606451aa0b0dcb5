// The web version's tests: the site of build/web/ in headless Chromium (and Firefox),
// served from 127.0.0.1. Prints one line per test and ends with the number that failed.
//
//   node tests/web/web_test.js --site build/web --assets build/assets \
//        --capture build/capture/tolvane-capture [--only NAME]
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { serveSite, openChromium, openFirefox } = require('./browser');

const options = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const name of ['site', 'assets', 'capture']) if (options[name]) options[name] = path.resolve(options[name]);
const site = options.site;
const bundle = fs.readFileSync(path.join(site, 'tolvane.bundle'));

// The show's frame step in the capture (62.5 frames per second), in milliseconds.
const FrameStep = 16;

// Injected before the page's scripts: both clocks of the program read a virtual time
// that advances `step` milliseconds with each animation frame, as the capture's does with
// each pass. From the frame numbered `holdAt` on, animation frames wait until release.
const VirtualClock = (step) => `(() => {
  const clock = window.tolvaneClock = { ms: 0, pass: 0, step: ${step}, holdAt: Infinity, held: [] };
  performance.now = () => clock.ms;
  Date.now = () => clock.ms;
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => frame(() => {
    if (clock.pass >= clock.holdAt) { clock.held.push(callback); return; }
    clock.ms = clock.pass++ * clock.step;
    callback(clock.ms);
  });
  clock.release = (holdAt) => {
    clock.holdAt = holdAt;
    const held = clock.held;
    clock.held = [];
    for (const callback of held) window.requestAnimationFrame(callback);
  };
})();`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `expression` in the page until it is true; fails after `seconds`.
async function waitFor(page, expression, seconds, what) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    // Before the page's script has run, its names are not there yet.
    if (await page.evaluate(expression).catch(() => false)) return;
    if (Date.now() > until) {
      const state = await page.evaluate('JSON.stringify({phase: tolvanePage.phase, message: tolvanePage.message, ' +
        'last: tolvanePage.lines.slice(-3)})').catch(() => '?');
      throw new Error(`${what} did not happen within ${seconds} s (${state})`);
    }
    await sleep(100);
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// Every line of `expected` in `lines`, in this order.
function expectInOrder(lines, expected) {
  let at = 0;
  for (const line of expected) {
    const found = lines.indexOf(line, at);
    expect(found >= 0, `"${line}" missing after line ${at} of:\n${lines.slice(0, 60).join('\n')}`);
    at = found + 1;
  }
}

async function openShow(page, variant = 'show', clockStep = null) {
  if (clockStep) await page.send('Page.addScriptToEvaluateOnNewDocument', { source: VirtualClock(clockStep) });
  await page.send('Page.navigate', { url: `${server.url}/${variant}/` });
}

const clickStart = (page) => page.evaluate('document.getElementById("start").click()', true);

// Opens the show, waits until it has loaded and starts it as a viewer's click does.
async function startShow(page, variant = 'show', clockStep = null) {
  await openShow(page, variant, clockStep);
  await waitFor(page, 'tolvanePage.phase === "ready"', LoadSeconds, 'loading');
  await clickStart(page);
}

// The share of pixels in the top `rows` of a screenshot that are not black.
function litShare(shot, rows) {
  let lit = 0;
  for (let i = 0; i < shot.width * rows; ++i)
    if (Math.max(shot.rgb[i * 3], shot.rgb[i * 3 + 1], shot.rgb[i * 3 + 2]) > 16) ++lit;
  return lit / (shot.width * rows);
}

// The box of the pixels of a screenshot where `test(r, g, b)` holds, within `area`
// (default the whole shot), as { left, top, width, height }, or null.
function boxWhere(shot, test, area = { left: 0, top: 0, width: shot.width, height: shot.height }) {
  let left = Infinity, top = Infinity, right = -1, bottom = -1;
  for (let y = area.top; y < area.top + area.height; ++y) {
    for (let x = area.left; x < area.left + area.width; ++x) {
      const i = (y * shot.width + x) * 3;
      if (!test(shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2])) continue;
      left = Math.min(left, x);
      right = Math.max(right, x);
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
    }
  }
  return right < 0 ? null : { left, top, width: right - left + 1, height: bottom - top + 1 };
}

// Where the show's picture lies in a screenshot (what is not the black of its bars).
const pictureBox = (shot) => boxWhere(shot, (r, g, b) => Math.max(r, g, b) > 8);

// A screenshot of the picture alone, without the sentence and the button over it.
async function pictureShot(page) {
  await page.evaluate('document.getElementById("overlay").style.visibility = "hidden"');
  const shot = await page.screenshot();
  await page.evaluate('document.getElementById("overlay").style.visibility = ""');
  return shot;
}

// The sun's white-hot core: the near-white pixels of the picture's upper half.
function sunCore(shot) {
  const picture = pictureBox(shot);
  if (!picture) return null;
  return boxWhere(shot, (r, g, b) => r >= 250 && g >= 246 && b >= 225,
    { left: picture.left, top: picture.top, width: picture.width, height: Math.floor(picture.height / 2) });
}

// The picture's box in `shot` keeps 16:9 and lies centred in the shot, with bars
// where the shot has another shape.
function expectFramed(shot, what) {
  const box = pictureBox(shot);
  expect(box, `${what}: no picture`);
  const shape = box.width / box.height;
  expect(Math.abs(shape / (16 / 9) - 1) < 0.03,
    `${what}: the picture is ${box.width} x ${box.height} (${shape.toFixed(3)}) in ${shot.width} x ${shot.height}`);
  const across = box.width >= shot.width - 2, upright = box.height >= shot.height - 2;
  expect(across || upright, `${what}: the picture ${JSON.stringify(box)} fills neither the width nor the height`);
  expect(Math.abs(box.left * 2 + box.width - shot.width) <= 3 && Math.abs(box.top * 2 + box.height - shot.height) <= 3,
    `${what}: the picture ${JSON.stringify(box)} is not centred in ${shot.width} x ${shot.height}`);
  return box;
}

// The mean absolute difference of two pictures of one size, per channel (0 to 255).
function meanDifference(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; ++i) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}

// Frames of the native capture at `frames` (numbers at 62.5 frames per second), 640 x 360,
// each as RGB bytes.
function nativeFrames(frames) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-web-native-'));
  const video = path.join(folder, 'capture.mp4');
  const seconds = (Math.max(...frames) + 2) * FrameStep / 1000;
  childProcess.execFileSync(options.capture, ['--size', '640x360', '--seconds', String(seconds), '--out', video],
    { stdio: ['ignore', 'ignore', 'pipe'], cwd: folder });
  const pictures = frames.map((n) => childProcess.execFileSync('ffmpeg',
    ['-v', 'error', '-i', video, '-vf', `select=eq(n\\,${n})`, '-vframes', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { maxBuffer: 1 << 26 }));
  fs.rmSync(folder, { recursive: true, force: true });
  return pictures;
}

// The song's samples (mono or the first channel), from the asset made by the build.
function songSamples() {
  const wav = fs.readFileSync(path.join(options.assets, 'SONG'));
  const channels = wav.readUInt16LE(22);
  const rate = wav.readUInt32LE(24);
  const count = (wav.length - 44) / 2 / channels;
  const samples = new Float32Array(count);
  for (let i = 0; i < count; ++i) samples[i] = wav.readInt16LE(44 + i * 2 * channels) / 32768;
  return { samples, rate };
}

const LoadSeconds = 240;
// Parts of the page's sentences.
const TellHost = 'Try again; if this happens again, tell the site\'s host.';
const MissingHere = 'is missing on this server (404). Try again later, or tell the site\'s host.';
const BundleNotWhole = 'The show\'s data, tolvane.bundle, did not arrive whole:';
// What a strict host may send; the page works under it unchanged.
const StrictPolicy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'";

const tests = [
  ['lines in the console in the native order, then frames', async (page) => {
    await startShow(page);
    await waitFor(page, 'tolvanePage.reports >= 2', 60, 'two frames-per-second reports');
    expectInOrder(page.console.map((l) => l.replace(/\r$/, '')), [
      'hint: --device <alsa device>',
      '[uGLX] INFO: GL(X) setup done',
      '[uTolvane] INFO: found resource "FONT"',
      '[uFont] GenerateTextureAtlasBMP: Generating Font Atlas',
      '[uFont] GenerateTextureAtlasBMP: Atlas-Texture dimensions: 8192x8192',
      '[uFont] GenerateTextureAtlasBMP: Creating GL Texture',
      '[uTolvane] INFO: found resource "SONG"',
      '[uWAV] Loading song from resource (laziness hack)',
      '[uALSA] using audio device: default; samplerate: 44100; channels: 1; format: SND_PCM_FORMAT_S16_LE',
      '[uALSA] INFO: ALSA setup done',
      '[uTolvane] INFO: found resource "TEX_BACKGROUND"',
      '[uBMP] LoadTexture: IMG dimensions 1920x1080',
      '[uTolvane] registered texture: background',
      '[uTolvane] registered texture: water',
      '[uGLX] INFO: Mapped Window',
      '[uGLX] INFO: window visible, gl shit done, ready to go',
    ]);
    expect(page.console.some((l) => /^ *\d+ fps\r$/.test(l)), 'a frames-per-second line in the console');
    expect(!page.console.some((l) => /ERROR/.test(l)), 'no ERROR line');
    // The icon among them: nothing the page asks for is missing.
    expect(server.requests['show/icon.png'] >= 1, 'the page\'s icon asked for');
    expect(!server.notFound.some((key) => key.startsWith('show/')), `no 404: ${server.notFound.join(', ')}`);
    const first = await page.screenshot();
    await sleep(1500);
    const later = await page.screenshot();
    expect(meanDifference(first.rgb, later.rgb) > 0.2, 'the picture moves');
  }],

  ['the picture at several moments is the native capture\'s', async (page) => {
    const moments = [1, 90, 200];
    const native = nativeFrames(moments);
    await openShow(page, 'show', FrameStep);
    await waitFor(page, 'tolvanePage.phase === "ready"', LoadSeconds, 'loading');
    await page.evaluate(`tolvaneClock.holdAt = ${moments[0] + 1}`);
    await clickStart(page);
    const differences = [];
    for (let m = 0; m < moments.length; ++m) {
      await waitFor(page, 'tolvaneClock.held.length > 0', 60, `frame ${moments[m]}`);
      const shot = await page.screenshot();
      expect(shot.width === 640 && shot.height === 360, `a screenshot of 640 x 360, not ${shot.width} x ${shot.height}`);
      const same = meanDifference(shot.rgb, native[m]);
      const other = meanDifference(shot.rgb, native[(m + 1) % moments.length]);
      differences.push(`frame ${moments[m]}: ${same.toFixed(2)} (another moment's: ${other.toFixed(2)})`);
      expect(same < 4 && same < other, `the web frame ${moments[m]} differs from the native one: ${differences.join('; ')}`);
      if (m + 1 < moments.length) await page.evaluate(`tolvaneClock.release(${moments[m + 1] + 1})`);
    }
    console.log(`    mean differences per channel: ${differences.join('; ')}`);
  }],

  ['the song plays at the song\'s level', async (page) => {
    const song = songSamples();
    await startShow(page);
    await waitFor(page, 'tolvanePage.reports >= 1', 60, 'the first report');
    // The level the analyser hears, block by block, and where in the song each block ends.
    const heard = await page.evaluate(`(async () => {
      const { audio, analyser } = tolvanePage;
      const block = new Float32Array(analyser.fftSize);
      const blocks = [];
      for (let i = 0; i < 40; ++i) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        analyser.getFloatTimeDomainData(block);
        let power = 0;
        for (const v of block) power += v * v;
        blocks.push({ power: power / block.length, at: audio.currentTime - tolvanePage.songStart, rate: audio.sampleRate,
                      length: block.length });
      }
      return blocks;
    })()`);
    let heardPower = 0, songPower = 0;
    const duration = song.samples.length / song.rate;
    for (const block of heard) {
      heardPower += block.power;
      const end = Math.floor(((block.at % duration) + duration) % duration * song.rate);
      const length = Math.round(block.length * song.rate / block.rate);
      let power = 0;
      for (let i = end - length; i < end; ++i) {
        const v = song.samples[(i + song.samples.length) % song.samples.length];
        power += v * v;
      }
      songPower += power / length;
    }
    const decibels = 10 * Math.log10(heardPower / songPower);
    console.log(`    heard ${(10 * Math.log10(heardPower / heard.length)).toFixed(1)} dBFS, ` +
                `the song ${(10 * Math.log10(songPower / heard.length)).toFixed(1)} dBFS there`);
    expect(Math.abs(decibels) < 1.5, `the level heard is ${decibels.toFixed(2)} dB off the song's`);
  }],

  ['in a hidden tab the song waits with the picture', async (page) => {
    await startShow(page);
    await waitFor(page, 'tolvanePage.reports >= 2 && document.fullscreenElement !== null', 60,
      'two reports in fullscreen');
    const songAt = 'tolvanePage.audio.currentTime - tolvanePage.songStart';
    // Another tab in front hides the show's, as a viewer's click on one does.
    const { targetId } = await page.send('Target.createTarget', { url: 'about:blank' });
    await waitFor(page, 'document.hidden && tolvanePage.audio.state === "suspended"', 10, 'the song paused');
    const hidden = { song: await page.evaluate(songAt), lines: await page.evaluate('tolvanePage.lines.length') };
    await sleep(3000);
    expect(await page.evaluate(songAt) - hidden.song < 0.1, 'the song stood still while the tab was hidden');
    expect(await page.evaluate('tolvanePage.lines.length') === hidden.lines, 'no frames while the tab was hidden');
    await page.send('Target.closeTarget', { targetId });
    await waitFor(page, '!document.hidden && tolvanePage.audio.state === "running"', 10, 'the song going on');
    await waitFor(page, `tolvanePage.reports >= ${await page.evaluate('tolvanePage.reports')} + 2`, 30, 'frames again');
    const song = await page.evaluate(songAt);
    expect(song - hidden.song > 0.3 && song - hidden.song < 3,
      `the song went on from where it paused (${(song - hidden.song).toFixed(2)} s on)`);
    expect(await page.evaluate('tolvanePage.phase') === 'playing', 'the show plays on');
  }],

  ['Escape ends the show', async (page) => {
    await startShow(page);
    await waitFor(page, 'tolvanePage.reports >= 1', 60, 'the first report');
    for (const type of ['keyDown', 'keyUp'])
      await page.send('Input.dispatchKeyEvent', { type, key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await waitFor(page, 'tolvanePage.phase === "ended"', 10, 'the end after Escape');
    expect(await page.evaluate('tolvanePage.code') === 0, 'exit code 0');
    expect(await page.evaluate('tolvanePage.reports') < 77, 'ended before the 77th report');
    expect(await page.evaluate('document.getElementById("start").textContent') === 'Play it again', 'a button to play again');
  }],

  ['leaving fullscreen ends the show, as Escape there does', async (page) => {
    await startShow(page);
    await waitFor(page, 'tolvanePage.reports >= 1 && document.fullscreenElement !== null', 60,
      'the show in fullscreen');
    await page.evaluate('document.exitFullscreen()');
    await waitFor(page, 'tolvanePage.phase === "ended"', 10, 'the end after leaving fullscreen');
    expect(await page.evaluate('tolvanePage.code') === 0, 'exit code 0');
  }],

  ['the show ends after the 77th report and plays again', async (page) => {
    // 500 ms a frame: two frames a report.
    await startShow(page, 'show', 500);
    await waitFor(page, 'tolvanePage.phase !== "playing"', 120, 'the end');
    expect(await page.evaluate('tolvanePage.phase') === 'ended', 'the show ended well');
    expect(await page.evaluate('tolvanePage.reports') === 77, 'after 77 reports');
    expect(await page.evaluate('tolvanePage.message') === 'The show has ended.', 'the page says so');
    await clickStart(page);
    await waitFor(page, 'tolvanePage.phase === "playing" && tolvanePage.reports >= 1', LoadSeconds, 'the second run');
  }],

  ...[
    // The sentences a viewer meets: what happened and what to do, no line of the program.
    ['a damaged bundle', 'damaged', [], `The show's data, tolvane.bundle, arrived damaged. ${TellHost}`, true],
    ['a missing bundle', 'missing', [], `The show's file tolvane.bundle ${MissingHere}`, true],
    ['a bundle cut to half', 'short', [],
      `${BundleNotWhole} it came cut short, or is not the show's data. ${TellHost}`, true],
    ['an empty bundle', 'empty', [], `${BundleNotWhole} the server sent an empty file. ${TellHost}`, true],
    ['a web page sent as the bundle', 'html', [],
      `${BundleNotWhole} the server sent a web page in its place. ${TellHost}`, true],
    ['a missing program', 'nowasm', [], `The show's file tolvane.wasm ${MissingHere}`, true],
    ['a program cut to half', 'brokenwasm', [],
      `The show's program, tolvane.wasm, did not arrive whole: it came cut short, damaged, or as something else. ${TellHost}`,
      true],
    ['the page opened as a file', 'file', [],
      'This page was opened as a file, and browsers play the show only from a web server: serve its folder with any ' +
      'static server (in the show\'s source, scripts/web.sh --serve does) and open the address it gives.', false],
    ['no WebGL', 'show', ['--disable-webgl'], 'This browser cannot show the show, as it has no WebGL.', false],
    ['a texture size limit under 8192', 'show', [],
      'This browser\'s WebGL takes pictures of at most 4096 pixels a side, and the show needs 8192.', false,
      `const get = WebGLRenderingContext.prototype.getParameter;
       WebGLRenderingContext.prototype.getParameter = function (name) {
         return name === this.MAX_TEXTURE_SIZE ? 4096 : get.call(this, name); };`],
    ['no Web Audio', 'show', [], 'This browser cannot play the song, as it has no Web Audio.', false,
      'delete window.AudioContext;'],
  ].map(([name, variant, flags, sentence, retry, injected]) => [`${name}: its sentence and no picture`, async (page) => {
    if (injected) await page.send('Page.addScriptToEvaluateOnNewDocument', { source: injected });
    if (variant === 'file') await page.send('Page.navigate', { url: `file://${site}/index.html` });
    else await openShow(page, variant);
    await waitFor(page, 'tolvanePage.phase === "failed"', LoadSeconds, 'the refusal');
    const said = await page.evaluate('document.getElementById("message").textContent');
    expect(said === sentence, `the page says "${said}"`);
    expect(await page.evaluate('document.getElementById("start").hidden') === !retry,
      retry ? 'a button to try again' : 'no button');
    if (retry) expect(await page.evaluate('document.getElementById("start").textContent') === 'Try again', '"Try again"');
    const shot = await pictureShot(page);
    expect(litShare(shot, shot.height) === 0, 'no picture');
  }, flags]),

  ['"Try again" mends a bundle that was missing a moment ago', async (page) => {
    await openShow(page, 'flaky');
    await waitFor(page, 'tolvanePage.phase === "failed"', LoadSeconds, 'the refusal');
    expect(/is missing on this server \(404\)/.test(await page.evaluate('tolvanePage.message')), 'the missing file said');
    await clickStart(page);
    await waitFor(page, 'tolvanePage.phase === "ready"', LoadSeconds, 'the show ready after "Try again"');
    expect(server.requests['flaky/tolvane.wasm'] === 1, `the program fetched once (${server.requests['flaky/tolvane.wasm']})`);
    expect(server.requests['flaky/tolvane.bundle'] === 2, 'the bundle fetched again');
  }],

  ['a browser that keeps the sound off: the show plays and says so', async (page) => {
    await openShow(page);
    await waitFor(page, 'tolvanePage.phase === "ready"', LoadSeconds, 'loading');
    // A click the browser does not count as the viewer's: no sound may start.
    await page.evaluate('document.getElementById("start").click()', false);
    await waitFor(page, 'tolvanePage.reports >= 1', 60, 'the first report');
    await waitFor(page, '/without sound/.test(tolvanePage.message)', 10, 'the sentence about the sound');
    const said = await page.evaluate('document.getElementById("message").textContent');
    expect(said === 'The show plays without sound: this browser did not start the page\'s sound (a setting that ' +
      'blocks it, or no sound device).', `"${said}"`);
    expect(await page.evaluate('tolvanePage.phase') === 'playing', 'the show plays on');
  }, ['--autoplay-policy=document-user-activation-required']],

  ['five plays and one offline keep no memory and fetch the program and the bundle once', async (page) => {
    // A host that sends the program as any binary file: it is still fetched once.
    const PlayCount = 5;
    const memory = [];
    const play = async (what) => {
      await clickStart(page);
      await waitFor(page, 'tolvanePage.phase === "playing" && tolvanePage.reports >= 1', LoadSeconds, what);
      for (const type of ['keyDown', 'keyUp'])
        await page.send('Input.dispatchKeyEvent', { type, key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
      await waitFor(page, 'tolvanePage.phase === "ended"', 30, `the end of ${what}`);
    };
    await openShow(page, 'octet');
    await waitFor(page, 'tolvanePage.phase === "ready"', LoadSeconds, 'loading');
    for (let count = 1; count <= PlayCount; ++count) {
      await play(`play ${count}`);
      await page.send('HeapProfiler.collectGarbage');
      await sleep(1000);
      await page.send('HeapProfiler.collectGarbage');
      await sleep(1000);
      memory.push(page.memory());
    }
    const megabytes = memory.map((bytes) => Math.round(bytes / 1e6));
    console.log(`    the browser's memory after plays 1 to ${PlayCount}: ${megabytes.join(', ')} MB`);
    expect(megabytes[PlayCount - 1] - megabytes[0] < 50, `the memory grew by ${megabytes[PlayCount - 1] - megabytes[0]} MB`);
    // One more with the network cut, as on a train.
    await page.send('Network.enable');
    await page.send('Network.emulateNetworkConditions', { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await play('the play offline');
    for (const file of ['tolvane.js', 'tolvane.wasm', 'tolvane.bundle'])
      expect(server.requests[`octet/${file}`] === 1, `${file} fetched ${server.requests[`octet/${file}`]} times`);
  }, [], { width: 1920, height: 1080, scale: 1, mobile: false }],

  ...[
    ['a phone held upright', { width: 390, height: 844, scale: 2, mobile: true }],
    ['a phone held sideways', { width: 844, height: 390, scale: 2, mobile: true }],
    ['a 1280 x 1000 window', { width: 1280, height: 1000, scale: 1, mobile: false }],
  ].map(([name, screen]) => [`the show keeps its shape on ${name}`, async (page) => {
    await openShow(page);
    await waitFor(page, 'tolvanePage.phase === "ready" && document.getElementById("still").complete', LoadSeconds,
      'loading');
    expectFramed(await pictureShot(page), 'the still before the show');
    await clickStart(page);
    await waitFor(page, 'tolvanePage.reports >= 2', 120, 'two reports');
    const shot = await page.screenshot();
    const picture = pictureBox(shot);
    const sun = sunCore(shot);
    expect(sun, 'the sun\'s core in the picture');
    const round = sun.width / sun.height;
    console.log(`    ${shot.width} x ${shot.height}: the picture ${picture.width} x ${picture.height}, ` +
      `the sun's core ${sun.width} x ${sun.height} (${round.toFixed(2)})`);
    const orientation = await page.evaluate('tolvanePage.orientation');
    // On a phone the page asks for landscape; where the browser refuses, the picture
    // keeps its shape across the width.
    if (screen.mobile) expect(orientation !== '', 'landscape asked for in fullscreen');
    expectFramed(shot, `the show (orientation lock: ${orientation})`);
    expect(Math.abs(round - 1) < 0.1, `the sun's core is ${sun.width} x ${sun.height}, not round`);
    for (const type of ['keyDown', 'keyUp'])
      await page.send('Input.dispatchKeyEvent', { type, key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await waitFor(page, 'tolvanePage.phase === "ended"', 30, 'the end');
    expectFramed(await pictureShot(page), 'the still after the show');
  }, [], screen]),

  ...[
    ['Enter', { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' }],
    ['Space', { key: ' ', code: 'Space', windowsVirtualKeyCode: 32, text: ' ' }],
  ].map(([name, key]) => [`the keyboard: Tab reaches the button, with a ring to see, and ${name} starts`, async (page) => {
    // Whether anything on the page cancelled a key the browser would act on.
    await page.send('Page.addScriptToEvaluateOnNewDocument', { source: `window.cancelledKeys = [];
      window.addEventListener('keydown', (event) => { if (event.defaultPrevented) cancelledKeys.push(event.key); });` });
    await openShow(page);
    await waitFor(page, 'tolvanePage.phase === "ready"', LoadSeconds, 'loading');
    const button = await page.evaluate(`(() => { const r = document.getElementById('start').getBoundingClientRect();
      return { left: Math.floor(r.left) - 12, top: Math.floor(r.top) - 12, width: Math.ceil(r.width) + 24,
               height: Math.ceil(r.height) + 24 }; })()`);
    const before = await page.screenshot();
    await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
    await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
    expect(await page.evaluate('document.activeElement === document.getElementById("start")'),
      `Tab reached ${await page.evaluate('document.activeElement.tagName')}, not the button`);
    expect((await page.evaluate('cancelledKeys')).length === 0, 'no key cancelled before the show');
    // The ring: pixels around the button that change strongly when it takes the focus.
    const after = await page.screenshot();
    let changed = 0;
    for (let y = button.top; y < button.top + button.height; ++y)
      for (let x = button.left; x < button.left + button.width; ++x) {
        const i = (y * before.width + x) * 3;
        if (Math.max(...[0, 1, 2].map((c) => Math.abs(before.rgb[i + c] - after.rgb[i + c]))) > 128) ++changed;
      }
    const perimeter = 2 * (button.width + button.height);
    expect(changed > perimeter, `the focus ring changes ${changed} pixels strongly, not a ring of ${perimeter}`);
    await page.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key });
    await page.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key, text: undefined });
    await waitFor(page, 'tolvanePage.phase === "playing" && tolvanePage.reports >= 1', 60, `the show after ${name}`);
    for (const type of ['keyDown', 'keyUp'])
      await page.send('Input.dispatchKeyEvent', { type, key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await waitFor(page, 'tolvanePage.phase === "ended"', 10, 'the end after Escape');
    expect(await page.evaluate('document.activeElement === document.getElementById("start")'),
      'the focus back on the button to play again');
    expect(await page.evaluate('document.getElementById("message").getAttribute("aria-live")') === 'polite',
      'the sentences in a polite live region');
  }]),

  ['a strict host: the page works under its policy', async (page) => {
    await page.send('Page.addScriptToEvaluateOnNewDocument', { source: `window.violations = [];
      document.addEventListener('securitypolicyviolation', (event) =>
        violations.push(event.violatedDirective + ' ' + event.blockedURI));` });
    await openShow(page, 'strict');
    await waitFor(page, 'tolvanePage.phase === "ready"', LoadSeconds, 'loading');
    expect(await page.evaluate('getComputedStyle(document.body).backgroundColor') === 'rgb(0, 0, 0)', 'the page styled');
    expectFramed(await pictureShot(page), 'the still');
    await clickStart(page);
    await waitFor(page, 'tolvanePage.reports >= 1', 60, 'the first report');
    expect(await page.evaluate('getComputedStyle(document.getElementById("start")).display') === 'none',
      'no button during the show');
    expect(litShare(await page.screenshot(), 200) > 0.5, 'the show is drawn');
    const violations = await page.evaluate('violations');
    expect(violations.length === 0, `the policy refused: ${violations.join('; ')}`);
  }],

  ['a slow connection: the still first, then the bytes arrived of the whole', async (page) => {
    // When each file was asked for and when it had arrived, by the browser's clock.
    const asked = {}, arrived = {};
    page.onEvent((method, params) => {
      if (method === 'Network.requestWillBeSent') asked[params.requestId] = { file: params.request.url.replace(/.*\//, ''), at: params.timestamp };
      if (method === 'Network.loadingFinished' && asked[params.requestId]) arrived[asked[params.requestId].file] = params.timestamp;
    });
    await page.send('Network.enable');
    // 2 Mbit/s with 100 ms to every answer.
    await page.send('Network.emulateNetworkConditions',
      { offline: false, latency: 100, downloadThroughput: 2e6 / 8, uploadThroughput: 2e6 / 8 });
    await openShow(page);
    await waitFor(page, 'tolvanePage.arrived > 0 && tolvanePage.expected > 0', 60, 'the first bytes');
    const first = await page.evaluate('({ arrived: tolvanePage.arrived, expected: tolvanePage.expected, ' +
      'value: document.getElementById("progress").value, max: document.getElementById("progress").max })');
    const whole = fs.statSync(path.join(site, 'tolvane.wasm')).size + bundle.length;
    expect(first.expected === whole, `the whole is ${first.expected} bytes, not ${whole}`);
    expect(first.max === whole && first.value === first.arrived, `the bar shows ${first.value} of ${first.max}`);
    expect(litShare(await page.screenshot(), 200) > 0.5, 'the still is on screen');
    await waitFor(page, `tolvanePage.arrived > ${first.arrived} + 500000`, 30, 'more bytes');
    const askedFor = (file) => Object.values(asked).find((request) => request.file === file).at;
    const order = { still: arrived['still.jpg'], program: askedFor('tolvane.wasm'), bundle: askedFor('tolvane.bundle') };
    expect(order.still <= order.program && order.still <= order.bundle,
      `the still arrived at ${order.still} s, the program was asked for at ${order.program}, the bundle at ${order.bundle}`);
    expect(await page.evaluate('/MB$/.test(document.getElementById("amount").textContent)'), 'the amount in words');
  }],

  ['Firefox plays and draws the show', async () => {
    const firefox = await openFirefox();
    try {
      await firefox.navigate(`${server.url}/show/`);
      const until = Date.now() + LoadSeconds * 1000;
      let phase = '';
      while ((phase = await firefox.evaluate('window.tolvanePage.phase')) === 'loading' || phase === 'checking') {
        expect(Date.now() < until, 'Firefox loaded the show in time');
        await sleep(500);
      }
      expect(phase === 'ready', `Firefox: ${phase}: ${await firefox.evaluate('window.tolvanePage.message')}`);
      await firefox.evaluate('document.getElementById("start").click()', true);
      while (await firefox.evaluate('window.tolvanePage.reports') < 1) {
        expect(Date.now() < until, 'Firefox played the show');
        await sleep(500);
      }
      expect(await firefox.evaluate('window.tolvanePage.phase') === 'playing', 'Firefox plays the show');
      // With sound, or saying that it plays without.
      await sleep(2000);
      const sound = { state: await firefox.evaluate('tolvanePage.audio.state'),
        said: await firefox.evaluate('tolvanePage.message') };
      console.log(`    Firefox's sound: ${sound.state}; the page says "${sound.said}"`);
      expect(sound.state === 'running' || /^The show plays without sound: /.test(sound.said),
        `Firefox's sound is ${sound.state} without a word`);
      const shot = await firefox.screenshot();
      const share = litShare(shot, Math.floor(shot.height * 0.6));
      expect(share > 0.5, `Firefox's picture is black (${(share * 100).toFixed(1)} % lit)`);
    } finally {
      await firefox.close();
    }
  }, null],
];

// The bundle with one byte changed every 256 KiB past its table, so that compressed
// resources are hit, whatever lies where.
function damagedBundle() {
  const copy = Buffer.from(bundle);
  for (let at = 1 << 16; at < copy.length - (1 << 16); at += 1 << 18) copy[at] ^= 0x5a;
  return copy;
}

let server;
(async () => {
  const program = fs.readFileSync(path.join(site, 'tolvane.wasm'));
  server = await serveSite(site, {
    damaged: { 'tolvane.bundle': damagedBundle() },
    missing: { 'tolvane.bundle': null },
    short: { 'tolvane.bundle': bundle.subarray(0, bundle.length >> 1) },
    empty: { 'tolvane.bundle': Buffer.alloc(0) },
    // What many hosts send for a file they do not have.
    html: { 'tolvane.bundle': Buffer.from('<!doctype html><title>Not here</title><p>Page not found.</p>'),
      types: { '.bundle': 'text/html; charset=utf-8' } },
    nowasm: { 'tolvane.wasm': null },
    brokenwasm: { 'tolvane.wasm': program.subarray(0, program.length >> 1) },
    flaky: { 'tolvane.bundle': (count) => (count === 1 ? null : bundle) },
    // A host that sends the program as any binary file.
    octet: { types: { '.wasm': 'application/octet-stream' } },
    strict: { headers: { 'Content-Security-Policy': StrictPolicy } },
  });
  let failed = 0;
  for (const [name, run, flags, screen] of tests) {
    if (options.only && !name.includes(options.only)) continue;
    const started = Date.now();
    let page = null;
    try {
      if (flags !== null) page = await openChromium(flags || [], screen);
      await run(page);
      console.log(`[web_test] PASS ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (error) {
      ++failed;
      console.log(`[web_test] FAIL ${name} (${((Date.now() - started) / 1000).toFixed(1)} s): ${error.stack || error}`);
    } finally {
      if (page) await page.close();
    }
  }
  console.log(`[web_test] ${failed} failed`);
  process.exit(failed ? 1 : 0);
})();
