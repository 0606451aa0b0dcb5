// The page around the show: checks that the browser can show it, shows a still of the
// show, fetches the program and the bundle with a progress bar, and starts the show on
// the viewer's click or key, when the browser lets a page play sound and go
// fullscreen. Every run gets a fresh instance of the program from the module compiled
// once and the bundle fetched once; a finished run is let go whole. The program's lines
// go to the console; window.tolvanePage tells its state.
'use strict';

const page = window.tolvanePage = {
  phase: 'checking',  // checking, loading, ready, playing, ended, failed
  lines: [],          // the program's lines, in order
  reports: 0,         // frames-per-second reports so far
  message: '',        // the sentence on the page
  code: null,         // the program's exit code once it has ended
  audio: null,        // the AudioContext, made on the first click
  analyser: null,     // taps the song on its way to the speakers
  songStart: null,    // the audio context's time when the song began
  heapBytes: 0,       // the program's memory once it has loaded
  arrived: 0,         // bytes of the program and the bundle arrived so far
  expected: 0,        // and of both together, once their sizes are known
  orientation: '',    // what locking the screen to landscape gave: locked, refused, unsupported
};

const stage = document.getElementById('stage');
const still = document.getElementById('still');
const message = document.getElementById('message');
const loading = document.getElementById('loading');
const progress = document.getElementById('progress');
const amount = document.getElementById('amount');
const button = document.getElementById('start');
const AtlasSide = 8192;
const ProgramFile = 'tolvane.wasm';
const BundleFile = 'tolvane.bundle';
// What the program needs at its start: its initial heap (INITIAL_MEMORY in web/web.cmake).
const ProgramMemoryMB = 640;

// What stays from the first load for every later run: the compiled program and the
// bundle's bytes (promises; null when not fetched yet or when what came was bad).
const kept = { program: null, bundle: null };
let program = null;    // the running instance of the program
let retrying = false;  // fetches bypass the browser's cache after a "Try again"

// A failure with the sentence that says it in the viewer's words, and whether a retry
// can mend it.
class Refusal extends Error {
  constructor(sentence, retry = true) {
    super(sentence);
    this.retry = retry;
  }
}

// The sentence and the button, over the still of the show when `withStill`.
function show(sentence, buttonText, withStill = false) {
  page.message = sentence;
  if (message.textContent !== sentence) message.textContent = sentence;
  button.hidden = !buttonText;
  if (buttonText) button.textContent = buttonText;
  document.body.classList.remove('playing');
  document.body.classList.toggle('still', withStill);
}

function fail(error) {
  if (page.phase === 'failed') return;
  page.phase = 'failed';
  loading.hidden = true;
  letGo();
  // What is fetched again is fetched past the browser's cache, which may hold the bad copy.
  retrying = true;
  if (!(error instanceof Refusal)) {
    console.log(`[page] ${error && error.stack ? error.stack : error}`);
    error = new Refusal('The show stopped on an internal error. Try again; the browser\'s console has the details.');
  }
  show(error.message, error.retry ? 'Try again' : '');
}

// The one sentence that says what this browser or this way of opening the page lacks
// for the show, or ''.
function missingFeature() {
  if (location.protocol === 'file:')
    return 'This page was opened as a file, and browsers play the show only from a web server: serve its ' +
      'folder with any static server (in the show\'s source, scripts/web.sh --serve does) and open the address ' +
      'it gives.';
  const probe = document.createElement('canvas').getContext('webgl');
  if (!probe) return 'This browser cannot show the show, as it has no WebGL.';
  const side = probe.getParameter(probe.MAX_TEXTURE_SIZE);
  const lose = probe.getExtension('WEBGL_lose_context');
  if (lose) lose.loseContext();
  if (side < AtlasSide)
    return `This browser's WebGL takes pictures of at most ${side} pixels a side, and the show needs ${AtlasSide}.`;
  if (!window.AudioContext) return 'This browser cannot play the song, as it has no Web Audio.';
  if (!window.WebAssembly) return 'This browser cannot run the show\'s program, as it has no WebAssembly.';
  return '';
}

function writeLine(line) {
  console.log(line);
  page.lines.push(line);
  if (/ fps\r?$/.test(line)) ++page.reports;
}

// The program's standard output, byte by byte: a line ends at a line feed, and the
// frames-per-second line at its carriage return, which the program writes in place
// of one (it stays on the line).
function outputBytes() {
  let bytes = [];
  const decoder = new TextDecoder();
  return (byte) => {
    if (byte === null || byte === undefined) return;
    if (byte === 10) {
      writeLine(decoder.decode(new Uint8Array(bytes)));
      bytes = [];
    } else if (byte === 13) {
      bytes.push(byte);
      writeLine(decoder.decode(new Uint8Array(bytes)));
      bytes = [];
    } else {
      bytes.push(byte);
    }
  };
}

// ---------------------------------------------------------------------------------
// Fetching, with the bytes arrived shown against the whole

const sizes = {};  // per file: { arrived, expected }

// The whole is known once both files have said their size (a server that sends none
// leaves the bar without an end).
function countArrival(file, arrived, expected) {
  sizes[file] = { arrived, expected: expected > 0 ? Math.max(expected, arrived) : 0 };
  const files = Object.values(sizes);
  const known = files.length === 2 && files.every((size) => size.expected > 0);
  page.arrived = files.reduce((sum, size) => sum + size.arrived, 0);
  page.expected = known ? files.reduce((sum, size) => sum + size.expected, 0) : 0;
  if (known) {
    progress.max = page.expected;
    progress.value = page.arrived;
  } else {
    progress.removeAttribute('value');
  }
  const megabytes = (bytes) => (bytes / 1e6).toFixed(1);
  amount.textContent = known ? `${megabytes(page.arrived)} of ${megabytes(page.expected)} MB`
    : `${megabytes(page.arrived)} MB`;
}

// The response for `file`, or a refusal that names the file and says what went wrong.
async function request(file) {
  let response;
  try {
    response = await fetch(file, { cache: retrying ? 'reload' : 'default' });
  } catch (error) {
    throw new Refusal(`The show's file ${file} could not be downloaded: the connection to the server failed. ` +
      'Check the connection and try again.');
  }
  if (response.status === 404 || response.status === 410)
    throw new Refusal(`The show's file ${file} is missing on this server (${response.status}). Try again later, ` +
      'or tell the site\'s host.');
  if (!response.ok)
    throw new Refusal(`The server did not send the show's file ${file} (status ${response.status}). Try again ` +
      'later, or tell the site\'s host.');
  return response;
}

// The response's body as a stream that counts what passes through it.
function countedBody(response, file) {
  const expected = Number(response.headers.get('Content-Length')) || 0;
  const reader = response.body.getReader();
  let arrived = 0;
  countArrival(file, 0, expected);
  return new ReadableStream({
    async pull(controller) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (error) {
        controller.error(new Refusal(`The show's file ${file} stopped arriving: the connection to the server ` +
          'failed. Check the connection and try again.'));
        return;
      }
      if (chunk.done) {
        controller.close();
        return;
      }
      arrived += chunk.value.length;
      countArrival(file, arrived, expected);
      controller.enqueue(chunk.value);
    },
    cancel(reason) { return reader.cancel(reason); },
  });
}

// The program, compiled while it arrives, whatever type the server gives the file: the
// compiler is handed the bytes under WebAssembly's own type.
async function compileProgram() {
  const body = countedBody(await request(ProgramFile), ProgramFile);
  const brokenProgram = new Refusal(`The show's program, ${ProgramFile}, did not arrive whole: it came cut short, ` +
    'damaged, or as something else. Try again; if this happens again, tell the site\'s host.');
  try {
    if (WebAssembly.compileStreaming)
      return await WebAssembly.compileStreaming(
        new Response(body, { headers: { 'Content-Type': 'application/wasm' } }));
    return await WebAssembly.compile(await new Response(body).arrayBuffer());
  } catch (error) {
    if (error instanceof Refusal) throw error;
    if (error instanceof WebAssembly.CompileError) throw brokenProgram;
    // A stream that broke off reaches the compiler as a TypeError.
    throw new Refusal(`The show's file ${ProgramFile} stopped arriving: the connection to the server failed. ` +
      'Check the connection and try again.');
  }
}

// The bundle's bytes; one that is plainly not the show's data is refused here, the rest
// is checked by the program.
async function fetchBundle() {
  const response = await request(BundleFile);
  const type = response.headers.get('Content-Type') || '';
  let bytes;
  try {
    bytes = await new Response(countedBody(response, BundleFile)).arrayBuffer();
  } catch (error) {
    throw new Refusal(`The show's file ${BundleFile} stopped arriving: the connection to the server failed. ` +
      'Check the connection and try again.');
  }
  if (bytes.byteLength === 0) throw notWhole('the server sent an empty file');
  const head = new TextDecoder().decode(new Uint8Array(bytes, 0, Math.min(bytes.byteLength, 512)));
  if (/^text\/html/i.test(type) || /^\s*<(!doctype|html|head|body)/i.test(head))
    throw notWhole('the server sent a web page in its place');
  return bytes;
}

function notWhole(what) {
  return new Refusal(`The show's data, ${BundleFile}, did not arrive whole: ${what}. Try again; if this ` +
    'happens again, tell the site\'s host.');
}

// The still first: the program and the bundle are fetched once it has arrived (or
// failed), so that a slow connection shows the picture before anything else.
function stillArrived() {
  if (still.complete) return Promise.resolve();
  return new Promise((resolve) => {
    still.addEventListener('load', resolve, { once: true });
    still.addEventListener('error', resolve, { once: true });
  });
}

// ---------------------------------------------------------------------------------
// A run of the program

// Keeps the canvas's pixels at its size on screen.
function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(stage.clientWidth * ratio));
  canvas.height = Math.max(1, Math.round(stage.clientHeight * ratio));
}

// The sentence for a program that ended with `code`, as the program told the cause.
function endSentence(code, cause) {
  if (cause === 'bundle') return notWhole('it came cut short, or is not the show\'s data').message;
  if (cause === 'resource')
    return `The show's data, ${BundleFile}, arrived damaged. Try again; if this happens again, tell the site's host.`;
  if (cause === 'memory' || /out of memory/.test(page.lines.slice(-2).join(' ')))
    return 'The browser could not give the show the memory it needs. Close other tabs or programs and try again.';
  if (code === 200)
    return 'The browser\'s graphics could not take the show\'s pictures. Close other tabs or programs and try again.';
  return `The show stopped on an internal error (code ${code}). Try again; the browser's console has the details.`;
}

// Lets go of everything the finished run held: its song, its canvas, its instance (one
// that ended while it loaded has only its canvas here).
function letGo() {
  stage.replaceChildren(still);
  if (!program) return;
  const source = program.tolvaneSongSource;
  if (source) {
    try { source.stop(); } catch (error) { /* it never started */ }
    source.disconnect();
  }
  program.tolvaneSongSource = null;
  program.tolvaneAudioContext = null;
  program.tolvaneAudioOutput = null;
  program = null;
}

function halted(code, cause) {
  page.code = code;
  const wasPlaying = page.phase === 'playing';
  letGo();
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  if (code === 0) {
    page.phase = 'ended';
    show('The show has ended.', 'Play it again', true);
    if (wasPlaying && (!document.activeElement || document.activeElement === document.body)) button.focus();
    return;
  }
  if (cause === 'bundle' || cause === 'resource') kept.bundle = null;
  fail(new Refusal(endSentence(code, cause)));
}

// A fresh instance of the program from the compiled module, on a fresh canvas, with the
// bundle's bytes; resolves once it has loaded its resources.
async function loadProgram() {
  page.phase = 'loading';
  page.lines = [];
  page.reports = 0;
  page.code = null;
  const [module, bundle] = await Promise.all([kept.program, kept.bundle]);
  const canvas = document.createElement('canvas');
  stage.replaceChildren(still, canvas);
  fitCanvas(canvas);
  let refused = null;
  const instance = await Tolvane({
    canvas,
    instantiateWasm: (imports, receive) => {
      WebAssembly.instantiate(module, imports).then((made) => receive(made, module), (error) => {
        refused = error;
        fail(/memory/i.test(String(error))
          ? new Refusal(`The browser could not give the show the ${ProgramMemoryMB} MB of memory it needs. Close ` +
              'other tabs or programs and try again.')
          : error);
      });
      return {};
    },
    preRun: [(module) => { module.tolvaneBundle = bundle; }],
    tolvaneHalted: halted,
    stdout: outputBytes(),
    stderr: outputBytes(),
    print: writeLine,
    printErr: writeLine,
    onAbort: (what) => fail(`the program aborted: ${what}`),
  });
  if (refused || page.phase !== 'loading') return false;
  program = instance;
  page.heapBytes = instance.HEAP8.length;
  return true;
}

// Fetches what is not kept yet, loads the program and offers the start; `then` runs
// once it is ready (a replay starts at once).
async function prepare(then = null) {
  try {
    page.phase = 'loading';
    const fetching = !kept.program || !kept.bundle;
    show('Loading the show...', '', true);
    loading.hidden = !fetching;
    if (!window.Tolvane) await loadScript('tolvane.js');
    if (!kept.program) kept.program = compileProgram();
    if (!kept.bundle) kept.bundle = fetchBundle();
    // Whichever fails first is said; what came whole is kept for a retry.
    kept.program.catch(() => { kept.program = null; });
    kept.bundle.catch(() => { kept.bundle = null; });
    if (!await loadProgram()) return;
    loading.hidden = true;
    retrying = false;
    if (then) return then();
    page.phase = 'ready';
    show('', 'Start the show', true);
  } catch (error) {
    fail(error);
  }
}

function loadScript(file) {
  return new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = file;
    script.onload = resolve;
    script.onerror = () => {
      script.remove();
      reject(new Refusal(`The show's file ${file} could not be loaded from this server. Try again later, or tell ` +
        'the site\'s host.'));
    };
    document.head.appendChild(script);
  });
}

// ---------------------------------------------------------------------------------
// Playing

// On the viewer's click or key: sound and fullscreen, which browsers allow only then.
function prepareToPlay() {
  if (!page.audio) {
    try {
      page.audio = new AudioContext();
      page.analyser = page.audio.createAnalyser();
      page.analyser.fftSize = 2048;
      page.analyser.connect(page.audio.destination);
    } catch (error) {
      page.audio = null;
      console.log(`[page] no audio context: ${error}`);
    }
  }
  enterFullscreen();
  return page.audio ? soundStarted(page.audio) : Promise.resolve(false);
}

// True once the audio context runs; false when the browser keeps it suspended a while
// after the viewer's click (its autoplay policy, or a sound device it cannot open).
function soundStarted(audio) {
  if (audio.state === 'running') return Promise.resolve(true);
  return Promise.race([
    audio.resume().then(() => audio.state === 'running', () => false),
    new Promise((resolve) => setTimeout(() => resolve(audio.state === 'running'), 1500)),
  ]);
}

// Fullscreen, and on a phone the screen turned to landscape where the browser allows
// it; elsewhere the show keeps its shape in the window as it is.
function enterFullscreen() {
  if (!document.fullscreenEnabled || document.fullscreenElement) return;
  document.documentElement.requestFullscreen({ navigationUI: 'hide' }).then(() => {
    if (!screen.orientation || !screen.orientation.lock) {
      page.orientation = 'unsupported';
      return;
    }
    screen.orientation.lock('landscape').then(() => { page.orientation = 'locked'; },
      () => { page.orientation = 'refused'; });
  }, () => {});
}

function start(sound) {
  program.tolvaneAudioContext = page.audio;
  program.tolvaneAudioOutput = page.analyser;
  page.phase = 'playing';
  hiddenMeanwhile = false;
  show('', '', false);
  document.body.classList.add('playing');
  fitCanvas(program.canvas);
  program._TolvaneStart();
  page.songStart = program.tolvaneSongStart;
  sound.then((running) => {
    if (running || page.phase !== 'playing') return;
    const why = page.audio
      ? 'this browser did not start the page\'s sound (a setting that blocks it, or no sound device)'
      : 'this browser could not open a sound output';
    sayWhilePlaying(`The show plays without sound: ${why}.`);
  });
}

// A sentence over the playing show (at its top), or none.
function sayWhilePlaying(sentence) {
  show(sentence, '', false);
  document.body.classList.add('playing');
}

button.addEventListener('click', () => {
  if (page.phase === 'failed') return prepare();
  if (page.phase !== 'ready' && page.phase !== 'ended') return;
  const sound = prepareToPlay();
  watchSound();
  if (page.phase === 'ready') start(sound);
  else prepare(() => start(sound));
});

// The sound's sentence goes once the browser lets the sound start after all.
function watchSound() {
  if (!page.audio || page.audio.onstatechange) return;
  page.audio.onstatechange = () => {
    if (page.audio.state === 'running' && page.phase === 'playing' && /without sound/.test(page.message))
      sayWhilePlaying('');
  };
}

// Escape ends the show; in fullscreen the browser takes Escape to leave it, which then
// ends the show as well. The page takes no other key, and none at all outside the show.
function requestEnd() {
  if (page.phase === 'playing' && program) program.tolvaneEndRequested = true;
}
document.addEventListener('keydown', (event) => {
  if (page.phase === 'playing' && event.key === 'Escape') requestEnd();
});

// A hidden tab gets no animation frames, so the picture stands still there; the song
// waits with it, and both go on together when the tab is shown again.
let hiddenMeanwhile = false;
document.addEventListener('visibilitychange', () => {
  if (page.phase !== 'playing' || !page.audio) return;
  if (document.hidden) {
    hiddenMeanwhile = true;
    page.audio.suspend();
  } else {
    page.audio.resume();
  }
});

// The browser also leaves fullscreen when another tab comes in front, as that tab shows
// or once this one is back: the show then pauses and goes on in the window. So leaving
// fullscreen ends the show only when the tab was not hidden about then.
document.addEventListener('fullscreenchange', () => {
  if (document.fullscreenElement || page.phase !== 'playing') return;
  const playing = program;
  setTimeout(() => {
    if (program === playing && !document.hidden && !hiddenMeanwhile) requestEnd();
    hiddenMeanwhile = false;
  }, 300);
});
window.addEventListener('resize', () => { if (program && page.phase === 'playing') fitCanvas(program.canvas); });

// ---------------------------------------------------------------------------------

async function open() {
  const missing = missingFeature();
  if (missing) return fail(new Refusal(missing, false));
  page.phase = 'loading';
  await stillArrived();
  return prepare();
}

open();
