// What synthesis still plays in the song: the sea and the wind under the music, and
// gulls far off.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "dsp.hpp"

// The sea's wash with its waves, the foam where they break and a breath of air above
// 8 kHz, `frames` long, its level following `levels` ((seconds, dB) points, moved
// between linearly in dB).
TSignal Sea(std::size_t frames, const std::vector<std::pair<double, double>>& levels);

// A gull far off at `seconds`: `cries` cries, each falling from about 2.5 to 1.6 kHz
// and rising again at its end, softer and shorter than the one before.
void AddGull(TSignal& signal, double seconds, int cries, double level);
