// What the web tests drive: a static server on 127.0.0.1 for the site and its test
// variants, headless Chromium over the DevTools protocol and headless Firefox over
// WebDriver BiDi (both through WebSocket, Debian's node-ws), and PNG screenshots read
// into pixels.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const WebSocket = require('ws');

// Serves `site` under /show/, and under /<variant>/ with the files `variants[variant]`
// maps to their contents (a Buffer), to null for a 404, or to a function of the file's
// request count (1 for the first) that gives either. `variants[variant].headers` are
// sent with every file of the variant, `.types` maps extensions to other types. Resolves
// to the base URL, a count of the bytes of the bodies sent, and the requests per
// "variant/file" with the 404s among them.
function serveSite(site, variants) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm', '.css': 'text/css',
    '.png': 'image/png', '.jpg': 'image/jpeg' };
  let sent = 0;
  const requests = {};
  const notFound = [];
  const server = http.createServer((request, response) => {
    const [, variant, file] = new URL(request.url, 'http://x').pathname.match(/^\/([^/]+)\/(.*)$/) || [];
    const name = file || 'index.html';
    const key = `${variant}/${name}`;
    requests[key] = (requests[key] || 0) + 1;
    const options = (variant && variants[variant]) || {};
    let override = name in options ? options[name] : undefined;
    if (typeof override === 'function') override = override(requests[key]);
    const body = !variant || name.includes('..') || override === null ? null : override !== undefined ? override : (() => {
      try { return fs.readFileSync(path.join(site, name)); } catch { return null; }
    })();
    if (body === null) {
      notFound.push(key);
      response.writeHead(404).end('not found');
      return;
    }
    const extension = path.extname(name);
    response.writeHead(200, { 'Content-Type': (options.types || {})[extension] || types[extension] ||
      'application/octet-stream', 'Content-Length': body.length, ...(options.headers || {}) });
    sent += body.length;
    response.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    server.unref();
    resolve({ url: `http://127.0.0.1:${server.address().port}`, bytesSent: () => sent, requests, notFound, server });
  }));
}

// The proportional set size of the browser's processes together (its process group), in bytes.
function processGroupMemory(groupId) {
  let total = 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      // The fields after the command's closing parenthesis: state, parent, group.
      const group = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
      if (group !== groupId) continue;
      const rollup = fs.readFileSync(`/proc/${entry}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (rollup) total += Number(rollup[1]) * 1024;
    } catch {
      // A process that ended meanwhile.
    }
  }
  return total;
}

// One JSON-over-WebSocket connection with numbered commands: the DevTools protocol's
// and BiDi's share that form.
class Connection {
  constructor(socket) {
    this.socket = socket;
    this.next = 1;
    this.pending = new Map();
    this.listeners = [];
    socket.on('message', (data) => {
      const message = JSON.parse(data.toString());
      if (message.id && this.pending.has(message.id)) {
        const { resolve, reject } = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (message.error) reject(new Error(`${JSON.stringify(message.error)} ${message.message || ''}`));
        else resolve(message.result);
      } else {
        for (const listener of this.listeners) listener(message);
      }
    });
  }
  static open(url) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url, { perMessageDeflate: false, maxPayload: 1 << 30 });
      socket.once('open', () => resolve(new Connection(socket)));
      socket.once('error', reject);
    });
  }
  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify(message));
    });
  }
  on(listener) { this.listeners.push(listener); }
  close() { this.socket.close(); }
}

// Starts a browser whose standard error names its WebSocket endpoint; resolves to the
// process, that URL and its fresh profile folder.
// The browser runs in a process group of its own, which stopBrowser ends whole. `prefs`
// are written into the profile (Firefox's user.js).
function launch(command, args, endpoint, prefs = '') {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-web-browser-'));
  if (prefs) fs.writeFileSync(path.join(profile, 'user.js'), prefs);
  const child = childProcess.spawn(command, args(profile), { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let errors = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command} did not start:\n${errors}`)), 60000);
    child.stderr.on('data', (chunk) => {
      errors += chunk;
      const found = errors.match(endpoint);
      if (found) {
        clearTimeout(timer);
        child.stderr.removeAllListeners('data');
        child.stderr.resume();
        resolve({ child, url: found[1], profile });
      }
    });
    child.once('exit', (code) => reject(new Error(`${command} ended (${code}):\n${errors}`)));
  });
}

// Ends the browser and removes its profile once it has gone.
function stopBrowser(browser) {
  return new Promise((resolve) => {
    browser.child.once('exit', () => {
      // The group's other processes may still be going away.
      setTimeout(() => {
        fs.rmSync(browser.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
        resolve();
      }, 200);
    });
    process.kill(-browser.child.pid, 'SIGKILL');
  });
}

// Headless Chromium with one page, attached over the DevTools protocol. `extraFlags`
// are added to the command line (e.g. to switch WebGL off); `screen` is the page's size,
// its pixel ratio and whether it is a phone's.
async function openChromium(extraFlags = [], screen = { width: 640, height: 360, scale: 1, mobile: false }) {
  const flags = (profile) => [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    // Without a graphics card WebGL runs on SwiftShader, which Chromium now wants asked for.
    '--enable-unsafe-swiftshader', '--autoplay-policy=no-user-gesture-required',
    `--user-data-dir=${profile}`, '--remote-debugging-port=0', `--window-size=${screen.width},${screen.height}`,
    ...extraFlags,
    'about:blank'];
  const browser = await launch('chromium', flags, /DevTools listening on (ws:\S+)/);
  const connection = await Connection.open(browser.url);
  const { targetInfos } = await connection.send('Target.getTargets');
  const target = targetInfos.find((t) => t.type === 'page');
  const { sessionId } = await connection.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
  const page = {
    console: [],
    exceptions: [],  // the descriptions of the exceptions the page left uncaught
    send: (method, params) => connection.send(method, params, sessionId),
    close: () => { connection.close(); return stopBrowser(browser); },
    memory: () => processGroupMemory(browser.child.pid),
    // Calls `listener(method, params)` with each event of the page's session.
    onEvent: (listener) => connection.on((message) => {
      if (message.method && message.sessionId === sessionId) listener(message.method, message.params);
    }),
  };
  connection.on((message) => {
    if (message.method === 'Runtime.consoleAPICalled' && message.sessionId === sessionId)
      page.console.push(message.params.args.map((a) => a.value).join(' '));
    if (message.method === 'Runtime.exceptionThrown' && message.sessionId === sessionId) {
      const details = message.params.exceptionDetails;
      page.exceptions.push(details.exception ? details.exception.description : details.text);
    }
  });
  await page.send('Runtime.enable');
  await page.send('Page.enable');
  await page.send('Emulation.setDeviceMetricsOverride', { width: screen.width, height: screen.height,
    deviceScaleFactor: screen.scale, mobile: screen.mobile,
    screenOrientation: screen.mobile ? (screen.width > screen.height
      ? { type: 'landscapePrimary', angle: 90 } : { type: 'portraitPrimary', angle: 0 }) : undefined });
  if (screen.mobile) await page.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
  // The value of `expression` in the page (awaited when it is a promise).
  page.evaluate = async (expression, userGesture = false) => {
    const result = await page.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, userGesture });
    if (result.exceptionDetails) throw new Error(`${expression}: ${JSON.stringify(result.exceptionDetails)}`);
    return result.result.value;
  };
  page.screenshot = async () => decodePNG(Buffer.from((await page.send('Page.captureScreenshot', { format: 'png' })).data, 'base64'));
  return page;
}

// Headless Firefox with its first browsing context, over WebDriver BiDi.
async function openFirefox() {
  const flags = (profile) => ['--headless', '--no-remote', '--profile', profile, '--remote-debugging-port=0',
    '--width=640', '--height=360'];
  // Headless Firefox draws WebGL with the X server's GL (Mesa's, through DISPLAY) only.
  if (!process.env.DISPLAY) throw new Error('Firefox needs an X server in DISPLAY for its WebGL');
  const browser = await launch('firefox-esr', flags, /WebDriver BiDi listening on (ws:\S+)/,
    'user_pref("webgl.force-enabled", true);\n');
  const connection = await Connection.open(`${browser.url}/session`);
  await connection.send('session.new', { capabilities: {} });
  const { contexts } = await connection.send('browsingContext.getTree', {});
  const context = contexts[0].context;
  return {
    navigate: (url) => connection.send('browsingContext.navigate', { context, url, wait: 'complete' }),
    evaluate: async (expression, userActivation = false) => {
      const result = await connection.send('script.evaluate',
        { expression, target: { context }, awaitPromise: true, resultOwnership: 'none', userActivation });
      if (result.type === 'exception') throw new Error(`${expression}: ${JSON.stringify(result.exceptionDetails)}`);
      return result.result.value;
    },
    screenshot: async () => decodePNG(Buffer.from(
      (await connection.send('browsingContext.captureScreenshot', { context })).data, 'base64')),
    close: () => { connection.close(); return stopBrowser(browser); },
  };
}

// The pixels of an 8-bit RGB or RGBA PNG, as { width, height, rgb } with three bytes a pixel.
function decodePNG(png) {
  let at = 8, width = 0, height = 0, channels = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('ascii', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      channels = { 2: 3, 6: 4 }[body[9]];
      if (body[8] !== 8 || !channels || body[12] !== 0) throw new Error('unsupported PNG');
    }
    if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a
        : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const predictor = [0, a, b, (a + b) >> 1, paeth][filter];
      pixels[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  const rgb = Buffer.alloc(width * height * 3);
  for (let i = 0; i < width * height; ++i) pixels.copy(rgb, i * 3, i * channels, i * channels + 3);
  return { width, height, rgb };
}

module.exports = { serveSite, openChromium, openFirefox, decodePNG };
