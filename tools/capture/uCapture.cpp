#include "uCapture.hpp"

#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/uScene.hpp"
#include "uInterrupt.hpp"
#include "uPartialFile.hpp"
#include "uProgramFile.hpp"
#include "uVirtualClock.hpp"

static void ThrowEngineEnd(int code) { throw EEngineEnded{code}; }

// Xlib ends the process when the X server goes away; this says so in the capture's
// words first. Ctrl-C on a terminal also reaches a private X server started beside the
// capture, which then goes away under it: that is the interruption, not a failure. The
// exit handlers stop ffmpeg and remove the unfinished file. Once the video has its
// name, it is complete whatever goes away.
static int EndWithoutServer(Display*) {
  if (VideoCommitted()) {
    std::fprintf(stderr, "tolvane-capture: the X server went away after the video was written; it is complete\n");
    std::exit(0);
  }
  const bool interrupted = InterruptRequested();
  std::fprintf(stderr, "tolvane-capture: %s\n",
               interrupted ? "interrupted; no video was written" : "the X server went away; no video was written");
  std::exit(interrupted ? 130 : 1);
}

// Runs a step of the engine's: what the program's top level would end with 217 ends
// the engine so here too, with the program's own line. The capture's own failures pass.
template <typename TStep>
static void RunEngineStep(TStep step) {
  try {
    step();
  } catch (const ECaptureError&) {
    throw;
  } catch (const std::exception& error) {
    HaltUnhandled(error);
  }
}

void CatchEngineEnds() { SetHaltHook(ThrowEngineEnd); }

// Standard output sent to /dev/null while it lives: the loop's reports of a pass that
// draws nothing are not the capture's.
class TSilencedOutput {
 public:
  TSilencedOutput() {
    std::fflush(stdout);
    FSaved = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~TSilencedOutput() {
    std::fflush(stdout);
    if (FSaved >= 0) {
      dup2(FSaved, 1);
      close(FSaved);
    }
  }
  TSilencedOutput(const TSilencedOutput&) = delete;
  TSilencedOutput& operator=(const TSilencedOutput&) = delete;

 private:
  int FSaved = -1;
};

TCapture::TCapture(const TCaptureOptions& options, const std::string& programPath)
    : FOptions(options) {
  // The ALSA "null" device takes the player that loading makes, and nothing plays.
  RunEngineStep([this] { FEngine = std::make_unique<TTolvane>("null"); });
  TTolvaneDisplay& display = *FEngine->Display;
  // The display hides the pointer for a fullscreen show; the capture shows nothing, so
  // a desktop's pointer stays.
  XFixesShowCursor(display.XDisplay, display.RootWindow);
  XFlush(display.XDisplay);
  XSetIOErrorHandler(EndWithoutServer);
  FTarget = std::make_unique<TOffscreenTarget>(display, options.Width, options.Height);
  RunEngineStep([&] {
    FEngine->LoadResources(ReadProgramBundle(programPath));
    ComposeScene(*FEngine);
  });
}

std::int64_t TCapture::RunPasses(std::int64_t frames, const std::function<void(std::int64_t)>& afterPass) {
  UseVirtualClock(FOptions.Rate);
  TLoopState state;
  RunEngineStep([&] { state = FEngine->StartLoop(); });
  std::int64_t pass = 0;
  for (bool ended = false; !ended && (frames < 0 || pass < frames); ++pass) {
    StopWhenInterrupted();
    SetVirtualFrame(pass);
    try {
      RunEngineStep([&] { FEngine->RunPass(state); });
    } catch (const EEngineEnded& end) {
      // The loop's own end (the 77th report); its pass still counts.
      if (end.Code != ExitNormal) throw;
      ended = true;
    }
    if (afterPass) afterPass(pass);
  }
  return pass;
}

std::int64_t TCapture::CountFrames(std::int64_t limit) {
  TSilencedOutput silence;
  FEngine->FrameSink = [] {};
  return RunPasses(limit, {});
}

std::int64_t TCapture::DrawFrames(std::int64_t frames, const std::function<void(std::int64_t)>& afterPass) {
  FEngine->FrameSink = [this] { FEngine->DrawFrame(FOptions.Width, FOptions.Height); };
  return RunPasses(frames, afterPass);
}
