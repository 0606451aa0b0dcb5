// Ctrl-C and its kin during a capture: the signals only set a flag, which the capture
// looks at between frames and when a write is interrupted, so that it can remove its
// unfinished file before it ends.
#pragma once

// Catches SIGINT, SIGTERM and SIGHUP (without restarting interrupted calls) and
// ignores SIGPIPE, so that a write to an encoder that has gone fails with EPIPE.
void CatchInterrupts();
// True once one of the caught signals has come.
bool InterruptRequested();
// Throws ECaptureError("interrupted", 130) once one has come.
void StopWhenInterrupted();
