// The signal processing of the song's mix: filters, the room, loudness and peaks.
// Every signal is mono at SongRate.
#pragma once

#include <vector>

constexpr double SongRate = 44100;

using TSignal = std::vector<double>;

// A biquad section (direct form I) with the usual designs (after the Audio EQ Cookbook).
struct TBiquad {
  double B0, B1, B2, A1, A2;
  double X1 = 0, X2 = 0, Y1 = 0, Y2 = 0;
  double Run(double x) {
    double y = B0 * x + B1 * X1 + B2 * X2 - A1 * Y1 - A2 * Y2;
    X2 = X1, X1 = x, Y2 = Y1, Y1 = y;
    return y;
  }
};
TBiquad LowPass(double frequency, double q);
TBiquad HighPass(double frequency, double q);
TBiquad Bell(double frequency, double q, double decibels);
TBiquad LowShelf(double frequency, double decibels);
TBiquad HighShelf(double frequency, double decibels);

// Runs the filter over the whole signal, in place.
void Filter(TSignal& signal, TBiquad filter);

// A room: a feedback delay network of eight lines, its high frequencies dying sooner
// than its lows, after `preDelay` seconds; `seconds` is its reverberation time (60 dB)
// at middle frequencies. Returns the room's sound alone.
TSignal Room(const TSignal& send, double seconds, double preDelay);

// Integrated loudness in LUFS (ITU-R BS.1770: K-weighting, gated 400 ms blocks).
double Loudness(const TSignal& signal);
// The loudness of each 3-second window, a second apart (EBU's short-term loudness),
// and the loudness range (EBU Tech 3342) from it.
std::vector<double> ShortTermLoudness(const TSignal& signal);
double LoudnessRange(const TSignal& signal);
// The highest level between and at the samples, four times oversampled.
double TruePeak(const TSignal& signal);
// A look-ahead peak limiter that keeps every sample under `ceiling`, its gain moving
// smoothly (1.5 ms down, about 80 ms back up).
void Limit(TSignal& signal, double ceiling);

double Decibels(double gain);
double Gain(double decibels);

// A slow compressor, the mix's glue: above `threshold` (dB, of the level averaged
// over about 60 ms), the level grows only 1/`ratio` as fast; the gain follows in
// `attack` seconds going down and `release` seconds coming back.
void Compress(TSignal& signal, double threshold, double ratio, double attack, double release);
