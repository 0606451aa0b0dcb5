/*
 * Keeps ffmpeg's messages in a memory file and picks out the last lines for an error text.
 */
#include "uEncoderLog.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "uCaptureOptions.hpp"

TEncoderLog::TEncoderLog() : FFd(memfd_create("ffmpeg-log", MFD_CLOEXEC)) {
  if (FFd < 0) throw ECaptureError(std::string("cannot make a file in memory for ffmpeg's log: ") + std::strerror(errno));
}

TEncoderLog::~TEncoderLog() { close(FFd); }

std::string TEncoderLog::LastLines(std::size_t count) const {
  std::string log;
  char buffer[4096];
  ssize_t n;
  // pread leaves the file offset alone: ffmpeg's inherited descriptor shares it, and moving it
  // would move where ffmpeg writes next.
  for (off_t at = 0; (n = pread(FFd, buffer, sizeof(buffer), at)) > 0; at += n) log.append(buffer, std::size_t(n));
  // Progress lines end in a carriage return.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find_first_of("\r\n", at);
    if (end == std::string::npos) end = log.size();
    if (end > at) lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  std::string last;
  // Compared before subtracting, as the sizes are unsigned: 5 lines with a count of 3 start at
  // index 2, 2 lines at 0.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    last += (last.empty() ? ": " : "; ") + lines[i];
  return last;
}
