/*
 * Keeps one time in milliseconds that both clock functions return; UseVirtualClock comes first, as
 * SetVirtualFrame computes with the rate it stores.
 */
#include "uVirtualClock.hpp"

#include "scene/uShared.hpp"

static TFrameRate ClockRate;
static std::int64_t ClockMilliseconds = 0;

static std::uint64_t VirtualMonotonicMilliseconds() { return std::uint64_t(ClockMilliseconds); }
static double VirtualWallClockMilliseconds() { return double(ClockMilliseconds); }

std::int64_t FrameMilliseconds(std::int64_t frame, TFrameRate rate) {
  // Counted from frame 0, so rounding does not add up: at 30/1 frames 1, 2 and 3 give 33, 66 and
  // 100.
  return frame * 1000 * rate.Denominator / rate.Numerator;
}

void UseVirtualClock(TFrameRate rate) {
  ClockRate = rate;
  ClockMilliseconds = 0;
  SetMonotonicClock(VirtualMonotonicMilliseconds);
  SetWallClock(VirtualWallClockMilliseconds);
}

void SetVirtualFrame(std::int64_t frame) { ClockMilliseconds = FrameMilliseconds(frame, ClockRate); }
