#include "uCapture.hpp"

#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/uScene.hpp"
#include "uInterrupt.hpp"
#include "uVirtualClock.hpp"

static void ThrowEngineEnd(int code) { throw EEngineEnded{code}; }

// Xlib ends the process when the X server goes away; this says so in the capture's
// words first. Ctrl-C on a terminal also reaches a private X server started beside the
// capture, which then goes away under it: that is the interruption, not a failure. The
// exit handlers remove the unfinished file and stop ffmpeg.
static int EndWithoutServer(Display*) {
  const bool interrupted = InterruptRequested();
  std::fprintf(stderr, "tolvane-capture: %s\n",
               interrupted ? "interrupted; no video was written" : "the X server went away; no video was written");
  std::exit(interrupted ? 130 : 1);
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
  FEngine = std::make_unique<TTolvane>("null");
  TTolvaneDisplay& display = *FEngine->Display;
  // The display hides the pointer for a fullscreen show; the capture shows nothing, so
  // a desktop's pointer stays.
  XFixesShowCursor(display.XDisplay, display.RootWindow);
  XFlush(display.XDisplay);
  XSetIOErrorHandler(EndWithoutServer);
  FTarget = std::make_unique<TOffscreenTarget>(display, options.Width, options.Height);
  FEngine->LoadResources(TResourceBundle::Open(programPath));
  ComposeScene(*FEngine);
}

std::int64_t TCapture::RunPasses(std::int64_t frames, const std::function<void(std::int64_t)>& afterPass) {
  UseVirtualClock(FOptions.Rate);
  TLoopState state = FEngine->StartLoop();
  std::int64_t pass = 0;
  for (bool ended = false; !ended && (frames < 0 || pass < frames); ++pass) {
    SetVirtualFrame(pass);
    try {
      FEngine->RunPass(state);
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
