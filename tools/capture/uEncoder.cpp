#include "uEncoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "uEncoderFailure.hpp"
#include "uVideoCheck.hpp"

// x264's fastest preset. Measured on two cores without a graphics card, reading back
// and encoding a 1920x1080 frame then cost about two thirds of the processor time that
// drawing it does (with "veryfast" about 1.3 times), for files about four times as big
// at the same quality (CRF 18).
static constexpr const char* Preset = "ultrafast";
static constexpr const char* Quality = "18";
static constexpr const char* SoundBitRate = "192k";
// Frames that wait to be converted keep ffmpeg busy while the drawing runs: with four
// pictures (32 MB at 1920x1080) the drawing stops less often for the encoder than with
// two.
static constexpr std::size_t Pictures = 4;
// How long ffmpeg may take to end once its input has failed, before it is killed.
static constexpr double FailurePatience = 5;
// A bigger pipe means fewer switches between the capture and ffmpeg per frame.
static constexpr int PipeBytes = 1 << 20;

// The arguments ffmpeg gets, without the program's name.
static std::vector<std::string> EncoderArguments(const TEncoderSettings& s) {
  const std::string rate = std::to_string(s.Rate.Numerator) + "/" + std::to_string(s.Rate.Denominator);
  const std::string size = std::to_string(s.Width) + "x" + std::to_string(s.Height);
  return {"-hide_banner", "-nostats", "-loglevel", "error",
          // The frames, converted already.
          "-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", size, "-framerate", rate, "-i", "pipe:0",
          // The song's samples.
          "-f", "s16le", "-ar", std::to_string(s.SampleRate), "-ac", std::to_string(s.Channels), "-i", "pipe:3",
          "-map", "0:v:0", "-map", "1:a:0",
          "-c:v", "libx264", "-preset", Preset, "-crf", Quality, "-pix_fmt", "yuv420p",
          "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
          "-c:a", "aac", "-b:a", SoundBitRate,
          "-movflags", "+faststart", "-f", "mp4", "-y", s.Path};
}

// A pipe whose ends are closed unless taken.
struct TPipe {
  int Read = -1;
  int Write = -1;
  TPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw ECaptureError(std::string("cannot make a pipe: ") + std::strerror(errno));
    Read = ends[0];
    Write = ends[1];
  }
  ~TPipe() {
    if (Read >= 0) close(Read);
    if (Write >= 0) close(Write);
  }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;
  int TakeWrite() {
    const int fd = Write;
    Write = -1;
    return fd;
  }
};

TEncoder::TEncoder(const TEncoderSettings& settings)
    : FSettings(settings),
      FRing(settings.Width, settings.Height, Pictures),
      FSound(FSettings.Song, settings.Channels,
             SoundBytes(settings.Frames, settings.Rate, settings.SampleRate, settings.Channels)) {
  TPipe video, sound;
  fcntl(video.Write, F_SETPIPE_SZ, PipeBytes);
  // Everything is allocated by now: ffmpeg starts last, then the threads that feed it.
  FProcess.Start(EncoderArguments(settings), video.Read, sound.Read, FLog.Fd());
  FVideo = video.TakeWrite();
  try {
    FRing.Start(FVideo, settings.StuckAfter);
    FSound.Start(sound.TakeWrite());
  } catch (...) {
    TearDown();
    throw;
  }
}

TEncoder::~TEncoder() { TearDown(); }

void TEncoder::TearDown() {
  FProcess.Stop();
  FRing.Stop();
  CloseVideo();
  FSound.Join();
}

void TEncoder::CloseVideo() {
  if (FVideo >= 0) close(FVideo);
  FVideo = -1;
}

std::uint8_t* TEncoder::NextFrame() {
  std::uint8_t* picture = FRing.NextFrame();
  if (!picture && FRing.Stuck()) FailStuck("it took no frame");
  if (!picture) FailVideo();
  return picture;
}

void TEncoder::FailStuck(const std::string& doing) {
  // ffmpeg first: the ring's write to it then fails, and its thread ends.
  FProcess.Stop();
  FRing.Stop();
  CloseVideo();
  throw EncoderStuck(doing, FSettings.StuckAfter, FLog.LastLines(2));
}

// The size of the file at `path` and the time of its last change (all -1 without one).
static std::tuple<off_t, time_t, long> FileMark(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {-1, -1, -1};
  return {status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

void TEncoder::FailVideo() {
  FRing.Stop();
  CloseVideo();
  // ffmpeg is ending (or must): once it has, the sound pump's writes fail too.
  const int status = FProcess.Wait(FailurePatience);
  throw VideoWriteFailure(FRing.WriteError(), status, FLog.LastLines(2));
}

void TEncoder::Finish() {
  FRing.Drain();
  if (FRing.Stuck()) FailStuck("it took no frame");
  if (FRing.WriteError() != 0) FailVideo();
  FRing.Stop();
  CloseVideo();
  // Its input has ended: ffmpeg encodes what it holds and writes the index, and moves
  // it to the front; all the while it writes into the file.
  auto lastMark = FileMark(FSettings.Path);
  const auto writing = [&] {
    const auto mark = FileMark(FSettings.Path);
    const bool changed = mark != lastMark;
    lastMark = mark;
    return changed;
  };
  int status = 0;
  if (!FProcess.WaitWhileMoving(status, FSettings.StuckAfter, writing))
    FailStuck("after the last frame it wrote nothing into the video");
  FSound.Join();
  if (!EncoderCompleted(status)) throw CompletionFailure(status, FLog.LastLines(2));
  // An exit code of 0 is ffmpeg's word; the file is the proof.
  const std::string problem = VideoProblem(FSettings.Path, FSettings.Frames);
  if (!problem.empty()) throw IncompleteVideo(problem, FLog.LastLines(2));
}
