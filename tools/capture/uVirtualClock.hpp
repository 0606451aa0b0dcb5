// The capture's clock: both of the engine's clocks read the time of the frame being
// made, which advances one frame step per frame, whatever the drawing costs.
#pragma once

#include <cstdint>

#include "uCaptureOptions.hpp"

// The time of frame `frame` at `rate` in whole milliseconds from frame 0, rounded
// down as the system's clocks round.
std::int64_t FrameMilliseconds(std::int64_t frame, TFrameRate rate);

// Points the engine's wall and monotonic clocks at the virtual clock, at frame 0.
void UseVirtualClock(TFrameRate rate);
// Moves the virtual clock to the time of `frame`.
void SetVirtualFrame(std::int64_t frame);
