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
// ffmpeg has not moved for `seconds`: `doing` says how ("it took no frame").
ECaptureError EncoderStuck(const std::string& doing, double seconds, const std::string& log);
// ffmpeg ended with exit code 0, but its file is not the video asked for: `problem` says
// how.
ECaptureError IncompleteVideo(const std::string& problem, const std::string& log);
// No ffmpeg in PATH.
ECaptureError EncoderMissing();
// The ffmpeg at `program` could not be started: `error` is the system's reason (for a
// script whose interpreter is missing, the line names the interpreter).
ECaptureError StartFailure(const std::string& program, int error);
