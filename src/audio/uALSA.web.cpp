#include "audio/uALSA.web.hpp"

#include <emscripten.h>

// Gives the samples to the page's audio context (Module.tolvaneAudioContext, made by
// the page on the viewer's click, as browsers play sound only after one) as one
// buffer, played from its start, looping or not, into Module.tolvaneAudioOutput or the
// speakers. The source node is kept as Module.tolvaneSongSource for the page to stop,
// and the context's time of the song's start as Module.tolvaneSongStart.
EM_JS(int, PlaySamples, (const std::int16_t* samples, int frames, int channels, int rate, int loop), {
  const context = Module.tolvaneAudioContext;
  if (!context) return 0;
  const buffer = context.createBuffer(channels, frames, rate);
  const first = samples >> 1;
  for (let c = 0; c < channels; ++c) {
    const data = buffer.getChannelData(c);
    for (let i = 0; i < frames; ++i) data[i] = HEAP16[first + i * channels + c] / 32768;
  }
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.loop = !!loop;
  source.connect(Module.tolvaneAudioOutput || context.destination);
  Module.tolvaneSongStart = context.currentTime;
  source.start(Module.tolvaneSongStart);
  Module.tolvaneSongSource = source;
  return 1;
});

TALSA::TALSA(const TALSAConfig& config) : FConfig(config) {
  std::string format =
      config.Format == SoundFormatS16LE ? std::string("SND_PCM_FORMAT_S16_LE") : std::to_string(config.Format);
  WriteLine("[uALSA] using audio device: " + config.Device + "; samplerate: " + std::to_string(config.SampleRate) +
            "; channels: " + std::to_string(config.Channels) + "; format: " + format);
  if (config.Format != SoundFormatS16LE) {
    WriteLine("[uALSA] ERROR: Can't set format: Invalid argument");
    Halt(ExitAudioDevice);
  }
  if (config.Channels < 1 || config.Channels > 2) {
    WriteLine("[uALSA] ERROR: Can't set channels number: Invalid argument");
    Halt(ExitAudioDevice);
  }
  WriteLine("[uALSA] INFO: ALSA setup done");
}

bool TALSA::PlayBuffer(const TUInt8DynArray& buffer, bool loop) {
  if (FBusy) {
    WriteLine("[uALSA] ERROR: PlayBuffer called whilst thread not finished.");
    return false;
  }
  FBuffer = buffer;
  FLoop = loop;
  Start();
  return true;
}

void TALSA::Start() {
  int frames = int(FBuffer.size() / (2 * FConfig.Channels));
  // A song of no samples, or a page without sound, plays as silence.
  if (frames == 0) return;
  FBusy = PlaySamples(reinterpret_cast<const std::int16_t*>(FBuffer.data()), frames, int(FConfig.Channels),
                      FConfig.SampleRate, FLoop ? 1 : 0) != 0;
}
