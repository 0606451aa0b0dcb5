// The capture's progress on standard error: frames done of the total, frames per
// second and time left, as a bar redrawn in place on a terminal and as a plain line
// every ten seconds otherwise; and the summary at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class TProgress {
 public:
  explicit TProgress(std::int64_t total);
  // Notes that `done` frames are finished; draws the bar or writes a line when due.
  void Update(std::int64_t done);
  // Ends the bar's line on a terminal.
  void Close();
  // Seconds since the progress began.
  double Elapsed() const;

 private:
  std::int64_t FTotal;
  bool FTerminal;
  std::chrono::steady_clock::time_point FStart;
  std::chrono::steady_clock::time_point FLastShown;
  bool FOpenLine = false;
};

// "2:05" for 125 seconds; "1:02:05" from an hour on.
std::string MinutesAndSeconds(double seconds);
