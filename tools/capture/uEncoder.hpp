// The encoder: an ffmpeg process that turns the frames handed to it and the song,
// looped, into an H.264/AAC MP4 file. A thread of its own converts each frame to the
// video's colours and writes it to ffmpeg's standard input, while the next frame is
// drawn; another fills a second pipe with the sound.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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

  // The picture of the next frame is to be read into this: Width x Height x 4 bytes,
  // as TOffscreenTarget::ReadFrame gives them. Waits while all of the encoder's
  // pictures still wait to be converted. Throws ECaptureError when ffmpeg has gone, or
  // when Ctrl-C comes while waiting.
  std::uint8_t* NextFrame();
  // Hands the frame in NextFrame's picture over to be converted and written.
  void SendFrame();
  // Frames written to ffmpeg so far.
  std::int64_t FramesWritten() const { return FWritten; }
  // Writes the frames handed over, ends the input and waits for ffmpeg; throws
  // ECaptureError unless it completed the file.
  void Finish();
  // Stops ffmpeg and the sound without completing the file.
  void Abort();

 private:
  void FeedSound(int fd, std::uint64_t bytes);
  void FeedVideo();
  // Stops the video thread once it has written what it was handed, or at once when
  // ffmpeg has been killed.
  void StopVideo();
  // Ends ffmpeg after the video thread could not write to it and throws why.
  [[noreturn]] void ThrowVideoFailure();
  // Waits for ffmpeg, and kills it after `patience` seconds unless that is negative;
  // "" when it completed the file, else how it ended with the last lines of its log:
  // "(exit code 1): line; line".
  std::string WaitForEnd(double patience = -1);

  TEncoderSettings FSettings;
  pid_t FPid = -1;
  int FVideo = -1;
  int FLog = -1;
  std::thread FSoundThread;

  // A ring of pictures: the main thread reads a frame into one while the video thread
  // converts another. Each is free, handed over, or being converted.
  enum class EPicture { Free, HandedOver, Converting };
  std::vector<std::vector<std::uint8_t>> FPictures;
  std::vector<EPicture> FStates;
  int FFilling = 0;     // the picture NextFrame gives
  int FConverting = 0;  // the picture the video thread takes next
  std::vector<std::uint8_t> FConverted;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FInputEnds = false;    // no more frames come
  int FWriteError = 0;        // errno of the write to ffmpeg that failed
  std::atomic<std::int64_t> FWritten{0};
  std::thread FVideoThread;
};
