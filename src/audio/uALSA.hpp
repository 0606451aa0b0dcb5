// Plays one buffer of interleaved PCM samples on an ALSA device, on a thread of its
// own, optionally over and over.
#pragma once

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "scene/uShared.hpp"

struct TALSAConfig {
  std::string Device;
  std::int32_t SampleRate = 0;
  std::uint32_t Channels = 0;
  std::int32_t Format = SND_PCM_FORMAT_S16_LE;
};

class TALSA {
 public:
  // Opens and configures the device and prepares the playback thread's attributes; the
  // thread itself begins in Start. Every failure ends the process with exit code 110.
  explicit TALSA(const TALSAConfig& config);

  // Plays `buffer` (shared, not copied) on the thread; false when it is still busy.
  bool PlayBuffer(const TUInt8DynArray& buffer, bool loop);
  // Starts the thread. One that has ended may be started again with a new buffer. A
  // thread that cannot be created ends the process with one line and exit code 217.
  void Start();

  bool Busy() const { return FBusy.load(); }
  bool Looping() const { return FLoop.load(); }

  // --- For tests only; the program never calls these. ---
  // Waits until the thread has ended.
  void WaitFor();
  // The open device, to flush what a capturing device holds back once the thread has
  // ended.
  snd_pcm_t* Handle() const { return FHandle; }

 private:
  void Execute();
  static void* ThreadMain(void* self);

  snd_pcm_t* FHandle = nullptr;
  snd_pcm_hw_params_t* FHwParams = nullptr;
  snd_pcm_uframes_t FPeriodFrames = 0;
  unsigned FPeriodMicroseconds = 0;  // the pause between attempts on a failing device
  TUInt8DynArray FBuffer;
  std::atomic<bool> FLoop{false};
  std::atomic<bool> FBusy{false};
  pthread_attr_t FThreadAttributes{};  // 4 MiB stack; the thread itself begins in Start
  pthread_t FThread{};
  bool FStarted = false;  // FThread exists and has not been joined; main thread only
};

// --- For tests only; the program never calls these. ---
// Called on the playback thread before each write with the play position in bytes.
// Tests count the writes here, or hold the writer back to provoke an underrun.
using TALSAWriteHook = void (*)(std::size_t position);
void SetALSAWriteHook(TALSAWriteHook hook);
