// tolvane-capture: a frame-exact video of the show. The program's own engine draws
// every frame offscreen on a virtual clock that advances one frame step per frame;
// each frame is read back and streamed with the song to ffmpeg. scripts/capture.sh
// builds it, finds or starts an X server and runs it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "engine/uEntry.hpp"
#include "uCapture.hpp"
#include "uCaptureOptions.hpp"
#include "uEncoder.hpp"
#include "uEncoderFailure.hpp"
#include "uInterrupt.hpp"
#include "uPartialFile.hpp"
#include "uProgramFile.hpp"
#include "uProgress.hpp"

static const auto Started = std::chrono::steady_clock::now();

static void Say(const std::string& line) { std::fprintf(stderr, "tolvane-capture: %s\n", line.c_str()); }

static std::string RateText(TFrameRate rate) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", double(rate.Numerator) / double(rate.Denominator));
  return text;
}

static double Seconds(std::int64_t frames, TFrameRate rate) {
  return double(frames) * double(rate.Denominator) / double(rate.Numerator);
}

static std::string FileSizeText(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return "?";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MB", double(status.st_size) / 1e6);
  return text;
}

// Streams the frames of the whole capture to the encoder: each pass's picture is read
// back and handed over, and converted and written while the next passes draw.
static void CaptureFrames(TCapture& capture, TEncoder& encoder, std::int64_t frames) {
  TOffscreenTarget& target = capture.Target();
  TProgress progress(frames);
  const std::int64_t passes = capture.DrawFrames(frames, [&](std::int64_t) {
    StopWhenInterrupted();
    target.ReadFrame(encoder.NextFrame());
    encoder.SendFrame();
    progress.Update(encoder.FramesWritten());
  });
  if (passes != frames)
    throw ECaptureError("the show ended after " + std::to_string(passes) + " frames instead of " +
                        std::to_string(frames) + " (was the capture's hidden window closed?)");
  encoder.Finish();
  progress.Update(frames);
  progress.Close();
}

static int Capture(const TCaptureOptions& options) {
  if (!EncoderInstalled()) throw EncoderMissing();
  const double stuckAfter = EncoderStuckAfter();
  TPartialFile partial(options.Output);

  std::unique_ptr<TCapture> loaded;
  {
    // Loading looks at no flag: a signal meanwhile ends the capture from its handler.
    TInterruptsEndAtOnce atOnce(RemovePartialNow);
    loaded = std::make_unique<TCapture>(options, ProgramBesideTool());
  }
  StopWhenInterrupted();
  TCapture& capture = *loaded;
  const std::int64_t frames = capture.CountFrames(options.FrameLimit);
  const TWAV& song = *capture.Engine().Song;
  if (song.BitsPerSample != 16 || song.NumChannels == 0)
    throw ECaptureError("the song is not 16-bit PCM; the capture cannot put it into the video");

  TEncoderSettings settings;
  settings.Width = options.Width;
  settings.Height = options.Height;
  settings.Rate = options.Rate;
  settings.Frames = frames;
  settings.Song = song.Data;
  settings.SampleRate = song.SampleRate;
  settings.Channels = song.NumChannels;
  settings.Path = partial.Path();
  settings.StuckAfter = stuckAfter;
  char length[32];
  std::snprintf(length, sizeof(length), "%.3f", Seconds(frames, options.Rate));
  Say("capturing " + std::to_string(frames) + " frames (" + length + " s) of " + std::to_string(options.Width) + "x" +
      std::to_string(options.Height) + " at " + RateText(options.Rate) + " frames per second into " + options.Output);
  TEncoder encoder(settings);
  CaptureFrames(capture, encoder, frames);
  StopWhenInterrupted();
  partial.Commit();

  const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  const double seconds = Seconds(frames, options.Rate);
  Say("done: " + options.Output);
  std::fprintf(stderr, "  size      %s\n", FileSizeText(options.Output).c_str());
  std::fprintf(stderr, "  duration  %.3f s: %lld frames at %s frames per second, %dx%d\n", seconds, (long long)frames,
               RateText(options.Rate).c_str(), options.Width, options.Height);
  std::fprintf(stderr, "  took      %s (%.1f frames per second, %.2f times the video's length)\n",
               MinutesAndSeconds(taken).c_str(), double(frames) / taken, taken / seconds);
  return 0;
}

// Once the video has its name it is complete, whatever fails after: the capture says
// what and ends 0.
static int Fail(const std::string& line, int exitCode) {
  if (VideoCommitted()) {
    Say("the video is complete; after it was written: " + line);
    return 0;
  }
  Say(line);
  return exitCode;
}

int main(int argc, char** argv) {
  // As the program does, before anything opens a file: the X connection must not
  // become standard output or standard error.
  OpenStandardDescriptors();
  // Line by line even into a file, like the program's own output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    TCaptureOptions options = ParseCaptureOptions(argc, argv);
    if (options.Output.empty()) options.Output = "tolvane.mp4";
    CatchInterrupts();
    CatchEngineEnds();
    return Capture(options);
  } catch (const ECaptureError& error) {
    return Fail(error.ExitCode == 130 ? "interrupted; no video was written" : error.what(), error.ExitCode);
  } catch (const EEngineEnded& end) {
    return Fail("the engine ended with exit code " + std::to_string(end.Code) +
                    "; its last message on standard output says why",
                end.Code == 0 ? 1 : end.Code);
  } catch (const std::bad_alloc&) {
    return Fail("not enough memory for the capture (std::bad_alloc); a smaller --size needs less", 1);
  } catch (const std::exception& error) {
    // The engine's own failures end as EEngineEnded; this is the capture's.
    return Fail(error.what(), 1);
  }
}
