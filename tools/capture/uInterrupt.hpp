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

// Runs `work` on a thread that takes no signals: they all come to the main thread,
// which decides. The caller's own mask is back however the start ends; a thread that
// cannot be started throws ECaptureError.
std::thread StartThreadWithoutSignals(std::function<void()> work);
