#include "uEncoderFailure.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

bool EncoderCompleted(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string EncoderEndText(int status) {
  return WIFSIGNALED(status) ? "(killed by signal " + std::to_string(WTERMSIG(status)) + ")"
                             : "(exit code " + std::to_string(WEXITSTATUS(status)) + ")";
}

ECaptureError VideoWriteFailure(int writeError, int status, const std::string& log) {
  const std::string what = writeError == EPIPE
                               ? "ffmpeg stopped part-way "
                               : std::string("cannot write to ffmpeg (") + std::strerror(writeError) + "); it ended ";
  return ECaptureError(what + EncoderEndText(status) + log);
}

ECaptureError CompletionFailure(int status, const std::string& log) {
  return ECaptureError("ffmpeg could not complete the video " + EncoderEndText(status) + log);
}

ECaptureError StartFailure(const std::string& program, int error) {
  if (error == ENOENT) return ECaptureError("ffmpeg is not installed (no ffmpeg in PATH); apt-get install ffmpeg");
  return ECaptureError("cannot start ffmpeg (" + program + "): " + std::strerror(error));
}
