// The page around the show: checks that the browser can show it, fetches the bundle,
// loads the program, shows a still of the show and starts it on the viewer's click,
// when the browser lets a page play sound and go fullscreen. The program's lines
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
};

const stage = document.getElementById('stage');
const message = document.getElementById('message');
const button = document.getElementById('start');
const AtlasSide = 8192;
let bundle = null;  // a promise of the bundle's bytes
let program = null;

// The sentence and the button, over the still of the show when `still`.
function show(sentence, buttonText, still = false) {
  page.message = sentence;
  message.textContent = sentence;
  button.hidden = !buttonText;
  if (buttonText) button.textContent = buttonText;
  document.body.classList.remove('playing');
  document.body.classList.toggle('still', still);
}

function fail(sentence) {
  page.phase = 'failed';
  show(sentence, '');
}

// The one sentence that says what this browser lacks for the show, or ''.
function missingFeature() {
  const probe = document.createElement('canvas').getContext('webgl');
  if (!probe) return 'This browser cannot show the show, as it has no WebGL.';
  const side = probe.getParameter(probe.MAX_TEXTURE_SIZE);
  const lose = probe.getExtension('WEBGL_lose_context');
  if (lose) lose.loseContext();
  if (side < AtlasSide)
    return `This browser's WebGL takes pictures of at most ${side} pixels a side, and the show needs ${AtlasSide}.`;
  if (!window.AudioContext) return 'This browser cannot play the song, as it has no Web Audio.';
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

// Keeps the canvas's pixels at its size on screen.
function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(stage.clientWidth * ratio));
  canvas.height = Math.max(1, Math.round(stage.clientHeight * ratio));
}

function halted(code) {
  page.code = code;
  if (page.audio && program && program.tolvaneSongSource) program.tolvaneSongSource.stop();
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  // The textures (the atlas alone is 256 MiB) go now, not when the canvas is collected.
  const context = program && program.canvas.getContext('webgl');
  const lose = context && context.getExtension('WEBGL_lose_context');
  if (lose) lose.loseContext();
  if (code === 0) {
    page.phase = 'ended';
    show('The show has ended.', 'Play it again', true);
  } else {
    fail(page.lines.length ? page.lines[page.lines.length - 1] : `The show ended with code ${code}.`);
  }
}

// A fresh instance of the program on a fresh canvas.
function loadProgram(then) {
  page.phase = 'loading';
  page.lines = [];
  page.reports = 0;
  page.code = null;
  show('Loading the show...', '');
  const canvas = document.createElement('canvas');
  stage.replaceChildren(canvas);
  fitCanvas(canvas);
  program = null;
  Tolvane({
    canvas,
    // The program's WebAssembly compiles while the bundle is still on its way; the
    // program starts once both are there.
    preRun: [(module) => {
      module.addRunDependency('tolvane.bundle');
      bundle.then((bytes) => {
        module.tolvaneBundle = bytes;
        module.removeRunDependency('tolvane.bundle');
      }, () => {});
    }],
    tolvaneHalted: halted,
    stdout: outputBytes(),
    stderr: outputBytes(),
    print: writeLine,
    printErr: writeLine,
    onAbort: (what) => fail(`The show stopped on an internal error: ${what}.`),
  }).then((instance) => {
    program = instance;
    page.heapBytes = instance.HEAP8.length;
    if (page.phase !== 'loading') return;
    page.phase = 'ready';
    show('', 'Start the show', true);
    if (then) then();
  }, (error) => fail(`The show could not be loaded: ${error}.`));
}

// On the viewer's click: sound and fullscreen, which browsers allow only then.
function prepareToPlay() {
  if (!page.audio) {
    page.audio = new AudioContext();
    page.analyser = page.audio.createAnalyser();
    page.analyser.fftSize = 2048;
    page.analyser.connect(page.audio.destination);
  }
  page.audio.resume();
  if (document.fullscreenEnabled && !document.fullscreenElement)
    document.documentElement.requestFullscreen().catch(() => {});
}

function start() {
  program.tolvaneAudioContext = page.audio;
  program.tolvaneAudioOutput = page.analyser;
  page.phase = 'playing';
  hiddenMeanwhile = false;
  document.body.classList.add('playing');
  document.body.classList.remove('still');
  fitCanvas(program.canvas);
  program._TolvaneStart();
  page.songStart = program.tolvaneSongStart;
}

button.addEventListener('click', () => {
  prepareToPlay();
  if (page.phase === 'ready') start();
  else if (page.phase === 'ended') loadProgram(start);
});

// Escape ends the show; in fullscreen the browser takes Escape to leave it, which then
// ends the show as well.
function requestEnd() {
  if (page.phase === 'playing' && program) program.tolvaneEndRequested = true;
}
document.addEventListener('keydown', (event) => { if (event.key === 'Escape') requestEnd(); });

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

// The bundle's bytes, or a rejection with the sentence that says why not.
async function fetchBundle(signal) {
  let response;
  try {
    response = await fetch('tolvane.bundle', { signal });
    if (response.ok) return await response.arrayBuffer();
  } catch (error) {
    throw 'The show\'s data file, tolvane.bundle, could not be fetched from this server.';
  }
  throw `The show's data file, tolvane.bundle, is missing on this server (${response.status}).`;
}

function open() {
  // The bundle and the program are on their way while the browser is checked.
  const fetching = new AbortController();
  bundle = fetchBundle(fetching.signal);
  const script = document.createElement('script');
  script.src = 'tolvane.js';
  script.onload = () => { if (page.phase === 'loading') loadProgram(null); };
  script.onerror = () => { if (page.phase === 'loading') fail('The show\'s program, tolvane.js, is missing on this server.'); };
  document.body.appendChild(script);
  const missing = missingFeature();
  if (missing) {
    fetching.abort();
    bundle.catch(() => {});
    return fail(missing);
  }
  page.phase = 'loading';
  bundle.catch(fail);
}

open();
