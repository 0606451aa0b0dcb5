// The encoder: an ffmpeg process that turns the raw frames written to it and the song,
// looped, into an H.264/AAC MP4 file. The frames go through its standard input, the
// sound through a second pipe that a thread of its own fills.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "scene/uShared.hpp"
#include "uCaptureOptions.hpp"

struct TEncoderSettings {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  TFrameRate Rate;
  std::int64_t Frames = 0;  // the video's length; the sound lasts as long
  TUInt8DynArray Song;      // 16-bit little-endian samples, interleaved
  std::uint32_t SampleRate = 0;
  std::uint32_t Channels = 0;
  std::string Path;  // the file ffmpeg writes
};

// True when PATH holds an executable ffmpeg.
bool EncoderInstalled();

class TEncoder {
 public:
  // Starts ffmpeg (found through PATH) and the sound. Throws ECaptureError when ffmpeg
  // cannot be started.
  explicit TEncoder(const TEncoderSettings& settings);
  // Stops ffmpeg at once unless Finish has succeeded.
  ~TEncoder();
  TEncoder(const TEncoder&) = delete;
  TEncoder& operator=(const TEncoder&) = delete;

  // Writes one frame of Width x Height x 3 bytes (blue, green, red; bottom row first).
  // Throws ECaptureError when ffmpeg has gone, or when Ctrl-C interrupts the write.
  void WriteFrame(const std::uint8_t* bytes);
  // Ends the input and waits for ffmpeg; throws ECaptureError unless it completed the
  // file.
  void Finish();
  // Stops ffmpeg and the sound without completing the file.
  void Abort();

 private:
  void FeedSound(int fd, std::uint64_t bytes);
  // Waits for ffmpeg, and kills it after `patience` seconds unless that is negative;
  // "" when it completed the file, else how it ended with the last lines of its log:
  // "(exit code 1): line; line".
  std::string WaitForEnd(double patience = -1);

  TEncoderSettings FSettings;
  pid_t FPid = -1;
  int FVideo = -1;
  int FLog = -1;
  std::thread FSoundThread;
};
