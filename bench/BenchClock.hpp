// The one clock of the benchmark programs: the monotonic clock in nanoseconds. Header
// only, because the tracer is preloaded into the program and the floor links none of
// the program's code.
#pragma once

#include <ctime>

inline long long MonotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
