// Ctrl-C and its kin during a capture: the signals only set a flag, which the capture
// looks at between frames and whenever it waits, so that it can stop ffmpeg and remove
// its unfinished file before it ends.
#pragma once

#include <functional>
#include <thread>

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT (without restarting interrupted calls)
// and ignores SIGPIPE, so that a write to an encoder that has gone fails with EPIPE.
void CatchInterrupts();
// True once one of the caught signals has come.
bool InterruptRequested();
// Throws ECaptureError("interrupted", 130) once one has come.
void StopWhenInterrupted();

// While one lives, a caught signal ends the process at once from its handler: `cleanUp`
// (which may call only what a signal handler may), then the line "interrupted; no video
// was written" and exit code 130. For the steps that cannot look at the flag often:
// setting up the display and loading the program's resources, one long step each
// (the font's atlas, a picture's decompression, its upload). One that came before
// throws ECaptureError("interrupted", 130) at the start.
class TInterruptsEndAtOnce {
 public:
  explicit TInterruptsEndAtOnce(void (*cleanUp)());
  ~TInterruptsEndAtOnce();
  TInterruptsEndAtOnce(const TInterruptsEndAtOnce&) = delete;
  TInterruptsEndAtOnce& operator=(const TInterruptsEndAtOnce&) = delete;
};

// Runs `work` on a thread that takes no signals: they all come to the main thread,
// which decides. The caller's own mask is back however the start ends; a thread that
// cannot be started throws ECaptureError.
std::thread StartThreadWithoutSignals(std::function<void()> work);
