#include "sea.hpp"

#include <algorithm>
#include <cmath>

#include "noise.hpp"

namespace {

// Pink noise (equal power in every octave), from white noise through a bank of
// one-pole filters.
TSignal PinkNoise(std::size_t frames, TRandom& random) {
  TSignal noise(frames);
  double b[6] = {};
  const double keep[6] = {0.99886, 0.99332, 0.969, 0.8665, 0.55, -0.7616};
  const double add[6] = {0.0555179, 0.0750759, 0.153852, 0.3104856, 0.5329522, -0.016898};
  for (double& n : noise) {
    double white = random.Uniform() * 2 - 1, sum = 0.5362 * white;
    for (int k = 0; k < 6; ++k) sum += b[k] = keep[k] * b[k] + add[k] * white;
    n = sum / 4;
  }
  return noise;
}

double LevelAt(const std::vector<std::pair<double, double>>& levels, double t) {
  if (levels.empty()) return 0;
  if (t <= levels.front().first) return Gain(levels.front().second);
  for (std::size_t i = 1; i < levels.size(); ++i)
    if (t < levels[i].first) {
      auto [t0, d0] = levels[i - 1];
      auto [t1, d1] = levels[i];
      return Gain(d0 + (d1 - d0) * (t - t0) / (t1 - t0));
    }
  return Gain(levels.back().second);
}

}  // namespace

TSignal Sea(std::size_t frames, const std::vector<std::pair<double, double>>& levels) {
  TRandom random(1977);
  // Waves come every four to six seconds, each rising over about two seconds and
  // breaking with a hiss of foam that runs out over the next two.
  TSignal swell(frames), foam(frames);
  for (double crest = 1.6; crest < double(frames) / SongRate + 3; crest += random.Range(4.2, 6.0)) {
    double height = random.Range(0.7, 1.2);
    for (double t = -2.4; t < 4.5; t += 1 / SongRate) {
      long long i = std::llround((crest + t) * SongRate);
      if (i < 0 || i >= (long long)frames) continue;
      double rise = std::clamp((t + 2.4) / 2.4, 0.0, 1.0);
      double shape = t < 0 ? rise * rise * (3 - 2 * rise) : std::exp(-t / 1.4);
      double hiss = t > -0.3 ? std::min(1.0, (t + 0.3) / 0.4) * std::exp(-std::max(0.0, t) / 1.1) : 0;
      swell[std::size_t(i)] += height * shape;
      foam[std::size_t(i)] += height * hiss;
    }
  }
  TSignal low = PinkNoise(frames, random), high(frames), air(frames);
  for (double& n : high) n = random.Uniform() * 2 - 1;
  for (double& n : air) n = random.Uniform() * 2 - 1;
  // The wash lies between about 100 Hz and 1.6 kHz, the foam between 800 Hz and 6 kHz:
  // surf, not a rumble.
  Filter(low, LowPass(1600, 0.7));
  Filter(low, HighPass(100, 0.7));
  Filter(low, HighPass(100, 0.7));
  Filter(high, HighPass(800, 0.7));
  Filter(high, LowPass(6000, 0.7));
  Filter(air, HighPass(8000, 0.7));
  Filter(air, HighPass(8000, 0.7));
  Filter(air, LowPass(16000, 0.7));
  // The bed at a level of 0 dB has the power of a full-scale sine's: the score's
  // levels are its RMS level in dBFS, less 3 dB.
  TSignal sea(frames);
  double power = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    sea[i] = (0.45 + swell[i]) * low[i] * 2.2 + 0.5 * foam[i] * high[i] + 0.02 * air[i];
    power += sea[i] * sea[i];
  }
  double scale = std::sqrt(0.5 / std::max(power / double(frames), 1e-20));
  for (std::size_t i = 0; i < frames; ++i) sea[i] *= scale * LevelAt(levels, double(i) / SongRate);
  return sea;
}

void AddGull(TSignal& signal, double seconds, int cries, double level) {
  long long at = std::llround(seconds * SongRate);
  for (int c = 0; c < cries; ++c) {
    double length = 0.34 - 0.05 * c, top = 2500 - 120 * c, low = 1600, end = 1900;
    long long frames = std::llround(length * SongRate);
    double phase = 0, loud = level * std::pow(0.7, c);
    for (long long i = 0; i < frames && at + i < (long long)signal.size(); ++i) {
      double t = double(i) / SongRate, u = t / length;
      double fall = (0.6 - u) / 0.6, rise = (u - 0.6) / 0.4;
      phase += (u < 0.6 ? low + (top - low) * fall * fall : low + (end - low) * rise * rise) / SongRate;
      double p = 2 * M_PI * phase;
      double amplitude = std::min(1.0, t / 0.03) * std::min(1.0, (length - t) / 0.08);
      double rasp = 1 + 0.3 * std::sin(2 * M_PI * 85 * t);
      if (at + i >= 0)
        signal[std::size_t(at + i)] += loud * amplitude * rasp * (std::sin(p) + 0.4 * std::sin(2 * p) + 0.15 * std::sin(3 * p));
    }
    at += frames + std::llround(0.12 * SongRate);
  }
}
