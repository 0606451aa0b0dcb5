// The encoder: an ffmpeg process that turns the frames handed to it and the song,
// looped, into an H.264/AAC MP4 file. The picture ring converts each frame to the
// video's colours and writes it to ffmpeg's standard input while the next frame is
// drawn; the sound pump fills a second pipe with the song.
#pragma once

#include <cstdint>
#include <string>

#include "scene/uShared.hpp"
#include "uCaptureOptions.hpp"
#include "uEncoderLog.hpp"
#include "uEncoderProcess.hpp"
#include "uPictureRing.hpp"
#include "uSoundPump.hpp"

struct TEncoderSettings {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  TFrameRate Rate;
  std::int64_t Frames = 0;  // the video's length; the sound lasts as long
  TUInt8DynArray Song;      // 16-bit little-endian samples, interleaved
  std::uint32_t SampleRate = 0;
  std::uint32_t Channels = 0;
  std::string Path;  // the file ffmpeg writes
  // ffmpeg is stuck, and stopped, when it takes no frame for this many seconds, or
  // once its input has ended writes nothing into the video for as long.
  double StuckAfter = 60;
};

// True when PATH holds an ffmpeg that may be executed.
inline bool EncoderInstalled() { return !FindEncoder().empty(); }

class TEncoder {
 public:
  // Allocates the pictures, then starts ffmpeg (found through PATH), then the threads
  // that feed it. Throws ECaptureError (or std::bad_alloc) with nothing left running.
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
  void SendFrame() { FRing.SendFrame(); }
  // Frames written to ffmpeg so far.
  std::int64_t FramesWritten() { return FRing.FramesWritten(); }
  // Writes the frames handed over, ends the input and waits for ffmpeg; throws
  // ECaptureError unless it completed the file and the file holds the video asked for
  // (an MP4 of Frames frames with sound), or when Ctrl-C comes meanwhile.
  void Finish();

 private:
  // Ends ffmpeg after the picture ring could not write to it and throws why.
  [[noreturn]] void FailVideo();
  // Stops ffmpeg, which has not moved for StuckAfter seconds, and throws that it is
  // stuck `doing` what it did.
  [[noreturn]] void FailStuck(const std::string& doing);
  // Ends ffmpeg's video input.
  void CloseVideo();
  // Everything the encoder started stopped, in the one order that cannot hang: ffmpeg
  // first, so that the threads' writes to it fail, then the threads.
  void TearDown();

  TEncoderSettings FSettings;
  TPictureRing FRing;
  TSoundPump FSound;
  TEncoderLog FLog;
  TEncoderProcess FProcess;
  int FVideo = -1;
};
