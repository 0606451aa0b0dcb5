// Plays the score's instruments on the sampler (FluidSynth with a General MIDI
// SoundFont), each alone and dry, so that the mix can place each one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dsp.hpp"
#include "score.hpp"

// One mono signal of `frames` frames per instrument of the score, in its order.
// Throws std::runtime_error when the SoundFont cannot be loaded or lacks a preset.
std::vector<TSignal> PlayInstruments(const TScore& score, const std::string& soundFont, std::size_t frames,
                                     const std::function<void(const std::string&)>& report);
