// The video's sound: the song from its first sample, again and again, written to
// ffmpeg's second input on a thread of its own until it lasts as long as the frames.
#pragma once

#include <cstdint>
#include <thread>

#include "scene/uShared.hpp"
#include "uCaptureOptions.hpp"

// The number of bytes of 16-bit sound of `channels` channels at `sampleRate` that last
// exactly as long as `frames` frames at `rate` (to the nearest sample).
std::uint64_t SoundBytes(std::int64_t frames, TFrameRate rate, std::uint32_t sampleRate, std::uint32_t channels);

class TSoundPump {
 public:
  // `song`: 16-bit samples of `channels` channels, interleaved; it must outlive the
  // pump. `bytes`: how many to write in all. A song without samples gives silence.
  TSoundPump(const TUInt8DynArray& song, std::uint32_t channels, std::uint64_t bytes);
  // Join.
  ~TSoundPump();
  TSoundPump(const TSoundPump&) = delete;
  TSoundPump& operator=(const TSoundPump&) = delete;

  // Takes `fd` and writes into it on a thread of its own; closes it once all is written
  // or a write fails (the reader has gone).
  void Start(int fd);
  // Waits for the thread's end.
  void Join();

 private:
  void Pump(int fd);

  const TUInt8DynArray& FSong;
  std::uint32_t FChannels;
  std::uint64_t FBytes;
  std::thread FThread;
};
