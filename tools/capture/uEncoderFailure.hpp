// The ways ffmpeg can fail the capture, each as the one line that tells the user.
#pragma once

#include <string>

#include "uCaptureOptions.hpp"

// True when ffmpeg ended with exit code 0, given its wait status.
bool EncoderCompleted(int status);
// How ffmpeg ended: "(exit code 1)", "(killed by signal 9)".
std::string EncoderEndText(int status);

// ffmpeg took no more frames: it stopped reading (EPIPE), or the write failed with
// `writeError` otherwise. `status` is how it ended, `log` its last lines.
ECaptureError VideoWriteFailure(int writeError, int status, const std::string& log);
// ffmpeg took every frame but did not complete the file.
ECaptureError CompletionFailure(int status, const std::string& log);
// ffmpeg could not be started.
ECaptureError StartFailure(const std::string& program, int error);
