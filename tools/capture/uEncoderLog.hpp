// ffmpeg's own lines: its standard error goes into a file in memory, read when it fails.
#pragma once

#include <cstddef>
#include <string>

class TEncoderLog {
 public:
  // Makes the file; throws ECaptureError when it cannot.
  TEncoderLog();
  ~TEncoderLog();
  TEncoderLog(const TEncoderLog&) = delete;
  TEncoderLog& operator=(const TEncoderLog&) = delete;

  // The descriptor ffmpeg writes to.
  int Fd() const { return FFd; }
  // The last `count` lines that are not empty, each after "; " (": " before the
  // first): ": line; line". "" for an empty log.
  std::string LastLines(std::size_t count) const;

 private:
  int FFd = -1;
};
