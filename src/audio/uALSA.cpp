#include "audio/uALSA.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/uFiles.hpp"

static constexpr std::size_t PlaybackStackSize = 4 * 1024 * 1024;
// Used when the device does not tell its period time.
static constexpr unsigned FallbackPeriodMicroseconds = 20000;

static std::atomic<TALSAWriteHook> WriteHook{nullptr};

void SetALSAWriteHook(TALSAWriteHook hook) { WriteHook = hook; }

static std::string FormatName(std::int32_t format) {
  const char* name = snd_pcm_format_name(snd_pcm_format_t(format));
  return name ? std::string("SND_PCM_FORMAT_") + name : std::to_string(format);
}

// A configuration step that failed: its line, then the end of the process.
static void CheckStep(int result, const std::string& line) {
  if (result >= 0) return;
  WriteLine(line + snd_strerror(result));
  Halt(ExitAudioDevice);
}

TALSA::TALSA(const TALSAConfig& config) {
  pthread_attr_init(&FThreadAttributes);
  pthread_attr_setstacksize(&FThreadAttributes, PlaybackStackSize);

  WriteLine("[uALSA] using audio device: " + config.Device + "; samplerate: " +
            std::to_string(config.SampleRate) + "; channels: " + std::to_string(config.Channels) +
            "; format: " + FormatName(config.Format));

  int opened = snd_pcm_open(&FHandle, config.Device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  // ALSA's own reason for a limit of open files is often another ("No such file or
  // directory" for a configuration it could not read).
  if (opened < 0 && !DescriptorShortage().empty())
    WriteLine("[uALSA] ERROR: too few files may be open for the sound device: " + DescriptorShortage());
  CheckStep(opened, "[uALSA] ERROR: can't open PCM Device \"" + config.Device + "\": ");
  snd_pcm_hw_params_malloc(&FHwParams);
  snd_pcm_hw_params_any(FHandle, FHwParams);
  CheckStep(snd_pcm_hw_params_set_access(FHandle, FHwParams, SND_PCM_ACCESS_RW_INTERLEAVED),
            "[uALSA] ERROR: Can't set interleaved mode: ");
  CheckStep(snd_pcm_hw_params_set_format(FHandle, FHwParams, snd_pcm_format_t(config.Format)),
            "[uALSA] ERROR: Can't set format: ");
  CheckStep(snd_pcm_hw_params_set_channels(FHandle, FHwParams, config.Channels),
            "[uALSA] ERROR: Can't set channels number: ");
  unsigned rate = unsigned(config.SampleRate);
  CheckStep(snd_pcm_hw_params_set_rate_near(FHandle, FHwParams, &rate, nullptr),
            "[uALSA] ERROR: Can't set rate: ");
  CheckStep(snd_pcm_hw_params(FHandle, FHwParams), "[uALSA] ERROR: Can't set harware parameters: ");
  snd_pcm_hw_params_get_period_size(FHwParams, &FPeriodFrames, nullptr);
  if (snd_pcm_hw_params_get_period_time(FHwParams, &FPeriodMicroseconds, nullptr) < 0 ||
      FPeriodMicroseconds == 0)
    FPeriodMicroseconds = FallbackPeriodMicroseconds;

  FBuffer = TUInt8DynArray();
  WriteLine("[uALSA] INFO: ALSA setup done");
  FBusy = false;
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
  if (FBusy) {
    WriteLine("[uALSA] ERROR: Start called whilst thread not finished.");
    return;
  }
  if (FBuffer.empty()) WriteLine("[uALSA] WARNING: pcm buffer is empty!");
  // A thread that has ended is collected before the next one begins.
  if (FStarted) pthread_join(FThread, nullptr);
  FBusy = true;
  // Creating the thread orders the writes of FBuffer and FLoop before its first read.
  // Signals go to the main thread, as they must while a temporary file has a name.
  int result = 0;
  {
    TSignalsHeldBack heldBack;
    result = pthread_create(&FThread, &FThreadAttributes, ThreadMain, this);
  }
  FStarted = result == 0;
  if (FStarted) return;
  // Without its thread the show would run silent (no memory left for its stack).
  WriteLine(std::string("[uALSA] ERROR: can't start the playback thread: ") + std::strerror(result));
  Halt(ExitUnhandled);
}

void TALSA::WaitFor() {
  if (FStarted) pthread_join(FThread, nullptr);
  FStarted = false;
}

void* TALSA::ThreadMain(void* self) {
  static_cast<TALSA*>(self)->Execute();
  return nullptr;
}

static void SleepMicroseconds(unsigned microseconds) {
  timespec left{time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void TALSA::Execute() {
  const std::size_t frameBytes = std::size_t(snd_pcm_frames_to_bytes(FHandle, 1));
  // Only whole frames are played; a trailing partial frame is never written.
  const std::size_t end = frameBytes > 0 ? FBuffer.size() - FBuffer.size() % frameBytes : 0;
  std::size_t position = 0;
  // A device that keeps failing would otherwise take a core and flood the output: each
  // error is reported once until a write goes through again, and a failing device is
  // given a period's time before the next attempt.
  long lastError = 0;
  std::vector<long> reported;
  auto report = [&reported](long error, const std::string& line) {
    if (std::find(reported.begin(), reported.end(), error) != reported.end()) return;
    reported.push_back(error);
    WriteLine(line);
  };
  while (position < end || FLoop) {
    // Nothing to play: looping would only spin.
    if (end == 0) break;
    if (position >= end) position = 0;
    // The last write of a pass stops at the end; the next one starts at the first frame.
    const snd_pcm_uframes_t frames =
        std::min<snd_pcm_uframes_t>(FPeriodFrames, (end - position) / frameBytes);
    if (TALSAWriteHook hook = WriteHook) hook(position);
    const snd_pcm_sframes_t written = snd_pcm_writei(FHandle, FBuffer.data() + position, frames);
    if (written == -EPIPE) {
      report(written, "[uALSA] WARNING: Buffer underrun during playback (-EPIPE)");
      // An underrun straight after a failure is a device that does not recover (a sound
      // server that went away), not a writer that fell behind.
      if (lastError != 0) SleepMicroseconds(FPeriodMicroseconds);
      lastError = written;
      snd_pcm_prepare(FHandle);
      continue;
    }
    if (written < 0) {
      report(written, std::string("[uALSA] ERROR: Can't write to PCM device: ") + snd_strerror(int(written)));
      lastError = written;
      FLoop = false;
      SleepMicroseconds(FPeriodMicroseconds);
      continue;
    }
    lastError = 0;
    reported.clear();
    position += std::size_t(snd_pcm_frames_to_bytes(FHandle, written));
  }
  FBusy = false;
}
