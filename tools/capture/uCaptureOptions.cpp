/*
 * Turns the command line into a TCaptureOptions. Each value's text is checked as a whole before it
 * is converted, so bad input ends in an ECaptureError with exit code 2 and not in a conversion's
 * own exception. The length in seconds becomes a frame count only after the last argument, because
 * it depends on the rate. The encoder's time limit comes from the environment instead, under the
 * same number pattern as the length.
 */
#include "uCaptureOptions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>

static constexpr std::int32_t MaxSide = 16384;
static constexpr std::int64_t MaxRate = 240;

[[noreturn]] static void Reject(const std::string& what) { throw ECaptureError(what + "; usage: " + CaptureUsage, 2); }

// Whole decimal numbers only: no sign, no spaces, no other base.
static bool ParseWhole(const std::string& text, std::int64_t& value) {
  // At most nine digits, so std::stoll cannot overflow; on false `value` stays as it was.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoll(text);
  return true;
}

static TFrameRate ParseRate(const std::string& text) {
  std::int64_t rate = 0;
  if (!ParseWhole(text, rate) || rate < 1 || rate > MaxRate)
    Reject("--fps must be a whole number from 1 to 240, not \"" + text + "\"");
  return TFrameRate{rate, 1};
}

static void ParseSize(const std::string& text, TCaptureOptions& options) {
  std::smatch match;
  static const std::regex Size("([0-9]{1,5})x([0-9]{1,5})");
  if (!std::regex_match(text, match, Size)) Reject("--size must be WIDTHxHEIGHT, e.g. 1920x1080, not \"" + text + "\"");
  const long width = std::stol(match[1]), height = std::stol(match[2]);
  // H.264 in yuv420p halves both sides for the colour planes.
  if (width < 2 || height < 2 || width > MaxSide || height > MaxSide || width % 2 || height % 2)
    Reject("--size must be two even numbers from 2 to 16384, not \"" + text + "\"");
  options.Width = std::int32_t(width);
  options.Height = std::int32_t(height);
}

static double ParseSeconds(const std::string& text) {
  static const std::regex Number("[0-9]{1,6}(\\.[0-9]{1,6})?");
  // The pattern lets "0" and "0.000" through, so zero needs the second test.
  if (!std::regex_match(text, Number) || std::strtod(text.c_str(), nullptr) <= 0)
    Reject("--seconds must be a positive number of seconds, not \"" + text + "\"");
  return std::strtod(text.c_str(), nullptr);
}

double EncoderStuckAfter() {
  const char* setting = std::getenv("TOLVANE_CAPTURE_STUCK_AFTER");
  if (!setting) return 60;
  static const std::regex Number("[0-9]{1,6}(\\.[0-9]{1,6})?");
  // A variable that is set but empty is refused here, not taken as unset: the pattern needs a
  // digit.
  if (!std::regex_match(setting, Number) || std::strtod(setting, nullptr) <= 0)
    throw ECaptureError(std::string("TOLVANE_CAPTURE_STUCK_AFTER must be a positive number of seconds, not \"") +
                            setting + "\"",
                        2);
  return std::strtod(setting, nullptr);
}

TCaptureOptions ParseCaptureOptions(int argc, const char* const* argv) {
  TCaptureOptions options;
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name != "--fps" && name != "--size" && name != "--out" && name != "--seconds")
      Reject("unknown option \"" + name + "\"");
    if (i + 1 >= argc) Reject(name + " needs a value");
    // The next argument is the value whatever it looks like: "--out --fps" names a file "--fps". A
    // repeated option overwrites the earlier one.
    const std::string value = argv[++i];
    if (name == "--fps") options.Rate = ParseRate(value);
    if (name == "--size") ParseSize(value, options);
    if (name == "--seconds") seconds = ParseSeconds(value);
    if (name == "--out") {
      if (value.empty()) Reject("--out needs a file name");
      options.Output = value;
    }
  }
  // After the loop, so that an --fps behind --seconds still counts.
  if (seconds > 0) options.FrameLimit = FramesBefore(seconds, options.Rate);
  return options;
}

std::int64_t FramesBefore(double seconds, TFrameRate rate) {
  // A hair below the exact count keeps 1 s at 25 per second at 25 frames, not 26.
  const double frames = seconds * double(rate.Numerator) / double(rate.Denominator);
  // Rounded up, since a frame that starts before the end belongs to the video: 0.1 s at 125/2 is
  // 6.25, so 7 frames, the last at 96 ms.
  return std::max<std::int64_t>(1, std::int64_t(std::ceil(frames - 1e-9)));
}
