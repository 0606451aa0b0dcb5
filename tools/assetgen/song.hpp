// The song: a fifteen-bar loop for a calm voyage at sunset.
#pragma once

#include <functional>
#include <string>

// The whole RIFF/WAVE file: 16-bit mono PCM at 44100 Hz, SongFrames frames.
// `report` is told the name of each stage as it begins.
constexpr unsigned SongFrames = 1665811;
constexpr unsigned SongRate = 44100;
std::string MakeSong(const std::function<void(const char*)>& report);
