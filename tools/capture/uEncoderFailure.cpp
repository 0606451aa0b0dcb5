/*
 * Turns a failure of ffmpeg into the ECaptureError that reports it; the functions return the error
 * and leave the throw to the caller. A status passed in is the raw value from waitpid and is
 * decoded here. The log text is appended without a separator, which fits what
 * TEncoderLog::LastLines returns: it starts with ": " or is empty.
 */
#include "uEncoderFailure.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

bool EncoderCompleted(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string EncoderEndText(int status) {
  // WEXITSTATUS means something only after a normal exit, so the signal is tested first. A lost
  // child, which TEncoderProcess gives the status 255 << 8, reads as exit code 255.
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

ECaptureError EncoderStuck(const std::string& doing, double seconds, const std::string& log) {
  char limit[32];
  // %g drops trailing zeros: 60 gives "60", where std::to_string would give "60.000000".
  std::snprintf(limit, sizeof(limit), "%g", seconds);
  return ECaptureError("ffmpeg is stuck: " + doing + " for " + limit + " s, and was stopped" + log);
}

ECaptureError IncompleteVideo(const std::string& problem, const std::string& log) {
  return ECaptureError("ffmpeg ended with exit code 0, but did not write the video: " + problem + log);
}

ECaptureError EncoderMissing() {
  return ECaptureError("ffmpeg is not installed (no ffmpeg in PATH); apt-get install ffmpeg");
}

// The program a script names on its first line ("#!/bin/sh -e" gives "/bin/sh"), or "".
static std::string ScriptInterpreter(const std::string& program) {
  std::ifstream file(program, std::ios::binary);
  std::string line;
  if (!std::getline(file, line) || line.rfind("#!", 0) != 0) return "";
  const std::size_t start = line.find_first_not_of(" \t", 2);
  if (start == std::string::npos) return "";
  // In "#!/bin/sh -e" start is 2 and the space is at 9, so seven characters are taken; with no
  // blank after the name, the huge count is cut at the line's end.
  return line.substr(start, line.find_first_of(" \t\r", start) - start);
}

ECaptureError StartFailure(const std::string& program, int error) {
  std::string reason = std::strerror(error);
  // The file is there (it was found); what the system did not find is the program that
  // runs it.
  const std::string interpreter = error == ENOENT ? ScriptInterpreter(program) : "";
  if (!interpreter.empty()) reason = "its interpreter " + interpreter + " cannot be started: " + reason;
  return ECaptureError("cannot start ffmpeg (" + program + "): " + reason);
}
