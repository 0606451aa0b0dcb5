// The song: a sixteen-bar loop for a calm voyage at sunset.
#pragma once

#include <string>

// The whole RIFF/WAVE file: 16-bit mono PCM at 44100 Hz, SongFrames frames.
constexpr unsigned SongFrames = 1665811;
constexpr unsigned SongRate = 44100;
std::string MakeSong();
