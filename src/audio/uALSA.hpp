// Plays one buffer of interleaved PCM samples on an ALSA device, on a thread of its
// own, optionally over and over.
#pragma once

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "../scene/uShared.hpp"

struct TALSAConfig {
  std::string Device;
  std::int32_t SampleRate = 0;
  std::uint32_t Channels = 0;
  std::int32_t Format = SND_PCM_FORMAT_S16_LE;
};

class TALSA {
 public:
  // Opens and configures the device and creates the playback thread, suspended.
  // Every failure ends the process with exit code 110.
  explicit TALSA(const TALSAConfig& config);

  // Plays `buffer` (shared, not copied) on the thread; false when it is still busy.
  bool PlayBuffer(const TUInt8DynArray& buffer, bool loop);
  // Starts the thread, once.
  void Start();

  bool Busy() const { return FBusy.load(); }
  bool Looping() const { return FLoop.load(); }
  // For tests: waits until the thread has ended.
  void WaitFor();

 private:
  void Execute();

  snd_pcm_t* FHandle = nullptr;
  snd_pcm_hw_params_t* FHwParams = nullptr;
  snd_pcm_uframes_t FPeriodFrames = 0;
  TUInt8DynArray FBuffer;
  std::atomic<bool> FLoop{false};
  std::atomic<bool> FBusy{false};
  pthread_attr_t FThreadAttributes{};  // 4 MiB stack; the thread itself begins in Start
  pthread_t FThread{};
};
