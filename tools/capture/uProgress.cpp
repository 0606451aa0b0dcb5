/*
 * Update decides by the time since the last output whether to show anything, then works out rate,
 * time left and percentage from the frame count and the start time. Whether standard error is a
 * terminal, found once in the constructor, picks the bar or the plain lines. Close ends an open
 * bar so that later messages start on a fresh line.
 */
#include "uProgress.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>

static constexpr double TerminalInterval = 0.25;
static constexpr double LineInterval = 10.0;
static constexpr int BarWidth = 30;

TProgress::TProgress(std::int64_t total)
    : FTotal(total), FTerminal(isatty(2) == 1), FStart(std::chrono::steady_clock::now()), FLastShown(FStart) {}

double TProgress::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
}

void TProgress::Update(std::int64_t done) {
  const auto now = std::chrono::steady_clock::now();
  const double sinceShown = std::chrono::duration<double>(now - FLastShown).count();
  const bool last = done == FTotal;
  // On a terminal the last frame is shown at once, so the bar ends full; plain lines keep to their
  // interval even then.
  if (sinceShown < (FTerminal ? TerminalInterval : LineInterval) && !(last && FTerminal)) return;
  FLastShown = now;

  const double elapsed = Elapsed();
  // The average since the start: 300 of 900 frames in 10 s give 30 fps, and the 600 left show as
  // 0:20.
  const double rate = elapsed > 0 ? double(done) / elapsed : 0;
  const std::string left = rate > 0 ? MinutesAndSeconds(double(FTotal - done) / rate) : "?";
  const int percent = FTotal > 0 ? int(100 * done / FTotal) : 100;
  if (FTerminal) {
    const int filled = FTotal > 0 ? int(BarWidth * done / FTotal) : BarWidth;
    // Back to the line's start, and the rest of the line erased after the text.
    std::fprintf(stderr, "\r[%s%s] %3d%%  %lld/%lld frames  %.1f fps  %s left\033[K", std::string(filled, '#').c_str(),
                 std::string(BarWidth - filled, '-').c_str(), percent, (long long)done, (long long)FTotal, rate,
                 left.c_str());
    FOpenLine = true;
  } else {
    std::fprintf(stderr, "frame %lld of %lld (%d%%), %.1f fps, %s left\n", (long long)done, (long long)FTotal, percent,
                 rate, left.c_str());
  }
  std::fflush(stderr);
}

void TProgress::Close() {
  if (FOpenLine) std::fputc('\n', stderr);
  FOpenLine = false;
}

std::string MinutesAndSeconds(double seconds) {
  // Rounded before it is split, so 59.6 gives 1:00 and not 0:60.
  const long total = long(std::lround(seconds));
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof(text), "%ld:%02ld", total / 60, total % 60);
  return text;
}
