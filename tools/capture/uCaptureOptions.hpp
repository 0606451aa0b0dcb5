// The capture's command line: frame rate, picture size, output file and length.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// A failure of the capture, with the one line that explains it to the user.
class ECaptureError : public std::runtime_error {
 public:
  explicit ECaptureError(const std::string& line, int exitCode = 1) : std::runtime_error(line), ExitCode(exitCode) {}
  int ExitCode;
};

// Frames per second as a fraction, so that the default step of 16 ms (62.5 per
// second) is exact.
struct TFrameRate {
  std::int64_t Numerator = 125;
  std::int64_t Denominator = 2;
};

struct TCaptureOptions {
  TFrameRate Rate;
  std::int32_t Width = 1920;
  std::int32_t Height = 1080;
  std::string Output;            // empty: the caller's default
  std::int64_t FrameLimit = -1;  // from --seconds; -1: the whole show
};

inline constexpr const char* CaptureUsage = "scripts/capture.sh [--fps N] [--size WxH] [--out FILE] [--seconds S]";

// Reads the options; throws ECaptureError with exit code 2 on an unknown option, a
// missing or malformed value, a size that is not two even numbers from 2 to 16384, a
// rate outside 1 to 240, or a length that is not a positive number of seconds.
TCaptureOptions ParseCaptureOptions(int argc, const char* const* argv);

// The seconds after which ffmpeg counts as stuck when it takes no frame (or, once its
// input has ended, writes nothing into the video): TOLVANE_CAPTURE_STUCK_AFTER, 60 when
// it is not set. Throws ECaptureError with exit code 2 unless it is a positive number.
double EncoderStuckAfter();

// The number of frames whose times lie before `seconds` at `rate` (at least one).
std::int64_t FramesBefore(double seconds, TFrameRate rate);
