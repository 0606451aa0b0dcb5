/*
 * Builds filters, runs them and the reverberation over mono signals, measures loudness and peaks,
 * and holds levels down. The design functions return normalized coefficients with cleared history,
 * which Filter then carries from sample to sample. The loudness measures share one chain:
 * K-weighted squares are averaged over overlapping windows, then turned into LUFS and gated. The
 * limiter and the compressor rewrite the signal in place with a time-varying gain. Nothing is
 * remembered between calls, so a signal must be passed whole and not in pieces.
 */
#include "dsp.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

// The frequency must lie between 0 and half of SongRate. The gain is 1 at zero frequency and
// equals q at `frequency`, so 0.7 puts that point about 3 dB down.
TBiquad LowPass(double frequency, double q) {
  double w = 2 * M_PI * frequency / SongRate, alpha = std::sin(w) / (2 * q), c = std::cos(w), a0 = 1 + alpha;
  return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

TBiquad HighPass(double frequency, double q) {
  double w = 2 * M_PI * frequency / SongRate, alpha = std::sin(w) / (2 * q), c = std::cos(w), a0 = 1 + alpha;
  return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

TBiquad Bell(double frequency, double q, double decibels) {
  // Dividing by 40 makes `a` the square root of the gain, since the numerator and denominator each
  // contribute one factor of it: 6 dB gives a = 1.41 and a gain of 2 at the centre.
  double a = std::pow(10.0, decibels / 40), w = 2 * M_PI * frequency / SongRate, alpha = std::sin(w) / (2 * q);
  double c = std::cos(w), a0 = 1 + alpha / a;
  return {(1 + alpha * a) / a0, -2 * c / a0, (1 - alpha * a) / a0, -2 * c / a0, (1 - alpha / a) / a0};
}

// Shelves with the slope of a Butterworth section.
TBiquad LowShelf(double frequency, double decibels) {
  double a = std::pow(10.0, decibels / 40), w = 2 * M_PI * frequency / SongRate, c = std::cos(w);
  double root = 2 * std::sqrt(a) * std::sin(w) / 2 * std::sqrt(2.0);
  double a0 = (a + 1) + (a - 1) * c + root;
  return {a * ((a + 1) - (a - 1) * c + root) / a0, 2 * a * ((a - 1) - (a + 1) * c) / a0,
          a * ((a + 1) - (a - 1) * c - root) / a0, -2 * ((a - 1) + (a + 1) * c) / a0,
          ((a + 1) + (a - 1) * c - root) / a0};
}

TBiquad HighShelf(double frequency, double decibels) {
  double a = std::pow(10.0, decibels / 40), w = 2 * M_PI * frequency / SongRate, c = std::cos(w);
  double root = 2 * std::sqrt(a) * std::sin(w) / 2 * std::sqrt(2.0);
  double a0 = (a + 1) - (a - 1) * c + root;
  return {a * ((a + 1) + (a - 1) * c + root) / a0, -2 * a * ((a - 1) + (a + 1) * c) / a0,
          a * ((a + 1) + (a - 1) * c - root) / a0, 2 * ((a - 1) - (a + 1) * c) / a0,
          ((a + 1) - (a - 1) * c - root) / a0};
}

// The filter comes by value, so the caller's copy keeps its own history.
void Filter(TSignal& signal, TBiquad filter) {
  for (double& x : signal) x = filter.Run(x);
}

TSignal Room(const TSignal& send, double seconds, double preDelay) {
  // Line lengths in frames, mutually prime and spread over 29-71 ms, so that no echo
  // piles up on one pitch; a Hadamard matrix mixes every line into every other.
  const int lengths[8] = {1277, 1429, 1601, 1867, 2053, 2357, 2741, 3109};
  std::vector<std::vector<double>> lines(8);
  std::vector<std::size_t> heads(8, 0);
  double gains[8], lows[8] = {};
  for (int k = 0; k < 8; ++k) {
    lines[k].assign(std::size_t(lengths[k]), 0.0);
    // The loss per pass that adds up to 60 dB after `seconds`: at 2 seconds the 1277-frame line
    // (29 ms) gets 0.905. Longer lines lose more per pass, so all eight decay at the same rate.
    gains[k] = std::pow(10.0, -3.0 * lengths[k] / SongRate / seconds);
  }
  // Two all-passes ahead of the lines thicken the first echoes into a wash.
  const int diffusers[2] = {347, 113};
  std::vector<std::vector<double>> diffusion = {std::vector<double>(347), std::vector<double>(113)};
  std::size_t diffusionHeads[2] = {0, 0};
  const std::size_t delay = std::size_t(preDelay * SongRate);
  const double damping = 0.45;  // how much of the highs each pass through a line loses
  TSignal wet(send.size());
  for (std::size_t i = 0; i < send.size(); ++i) {
    double in = i >= delay ? send[i - delay] : 0;
    for (int d = 0; d < 2; ++d) {
      // The slot holds what was stored one full line length ago; it must be read before it is
      // overwritten. Using 0.6 with opposite signs keeps every frequency at equal level and
      // spreads only its timing.
      double& slot = diffusion[d][diffusionHeads[d]];
      double out = slot - 0.6 * in;
      slot = in + 0.6 * out;
      in = out;
      diffusionHeads[d] = (diffusionHeads[d] + 1) % std::size_t(diffusers[d]);
    }
    double outs[8], sum = 0;
    for (int k = 0; k < 8; ++k) {
      double out = lines[k][heads[k]];
      // A one-pole low-pass inside the loop. It leaves the lowest frequencies whole, so their
      // decay depends on `gains` alone, while the highs lose more on each pass.
      lows[k] += (1 - damping) * (out - lows[k]);
      outs[k] = lows[k] * gains[k];
      sum += out;
    }
    // Fast Hadamard transform of the eight outputs, scaled to keep its energy.
    for (int span = 1; span < 8; span *= 2)
      for (int k = 0; k < 8; k += 2 * span)
        for (int j = k; j < k + span; ++j) {
          double a = outs[j], b = outs[j + span];
          outs[j] = a + b, outs[j + span] = a - b;
        }
    for (int k = 0; k < 8; ++k) {
      // Three butterfly stages each double the energy, eightfold in all, so dividing by the root
      // of 8 restores it; without that the feedback could grow instead of dying away.
      lines[k][heads[k]] = outs[k] / std::sqrt(8.0) + in * 0.5;
      heads[k] = (heads[k] + 1) % lines[k].size();
    }
    wet[i] = sum / 4;
  }
  return wet;
}

namespace {

// The signal through BS.1770's K-weighting, squared.
std::vector<double> WeightedSquares(const TSignal& signal) {
  // The coefficients are computed from SongRate, so the weighting follows the rate. The shelf must
  // be built before `k`, `q` and `a0` are reused for the high-pass.
  double k = std::tan(M_PI * 1681.974450955533 / SongRate), vh = std::pow(10.0, 3.999843853973347 / 20);
  double vb = std::pow(vh, 0.4996667741545416), q = 0.7071752369554196, a0 = 1 + k / q + k * k;
  TBiquad shelf{(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
  k = std::tan(M_PI * 38.13547087602444 / SongRate);
  q = 0.5003270373238773;
  a0 = 1 + k / q + k * k;
  TBiquad highPass{1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
  std::vector<double> squares(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) {
    double y = highPass.Run(shelf.Run(signal[i]));
    squares[i] = y * y;
  }
  return squares;
}

// Mean squares of windows of `seconds`, one every `hop` seconds.
std::vector<double> Blocks(const std::vector<double>& squares, double seconds, double hop) {
  const std::size_t step = std::size_t(hop * SongRate), block = std::size_t(seconds * SongRate);
  std::vector<double> blocks;
  // Only whole windows count: a shorter signal yields no blocks, and a remainder at the end is
  // left out. `hop` must span at least one frame, or the loop would not advance.
  for (std::size_t start = 0; start + block <= squares.size(); start += step) {
    double sum = 0;
    for (std::size_t i = start; i < start + block; ++i) sum += squares[i];
    blocks.push_back(sum / double(block));
  }
  return blocks;
}

double Lufs(double meanSquare) { return -0.691 + 10 * std::log10(std::max(meanSquare, 1e-20)); }

}  // namespace

double Loudness(const TSignal& signal) {
  std::vector<double> blocks = Blocks(WeightedSquares(signal), 0.4, 0.1);
  auto gatedMean = [&](double gate) {
    double sum = 0;
    int count = 0;
    for (double b : blocks)
      if (Lufs(b) > gate) sum += b, ++count;
    return count ? sum / count : 1e-20;
  };
  // The inner mean sets the gate for the outer one: if the blocks above -70 average -18 LUFS, the
  // result averages those above -28. With no blocks or pure silence it is about -200.7, not minus
  // infinity.
  return Lufs(gatedMean(Lufs(gatedMean(-70)) - 10));
}

std::vector<double> ShortTermLoudness(const TSignal& signal) {
  std::vector<double> levels;
  for (double b : Blocks(WeightedSquares(signal), 3.0, 1.0)) levels.push_back(Lufs(b));
  return levels;
}

double LoudnessRange(const TSignal& signal) {
  std::vector<double> levels = ShortTermLoudness(signal), kept;
  double sum = 0;
  int count = 0;
  for (double l : levels)
    if (l > -70) sum += std::pow(10.0, l / 10), ++count;
  // The mean is taken in power, not in decibels. With no level above -70 the logarithm gives minus
  // infinity, `kept` stays empty and the range is 0.
  double gate = 10 * std::log10(sum / std::max(count, 1)) - 20;
  for (double l : levels)
    if (l > -70 && l > gate) kept.push_back(l);
  if (kept.empty()) return 0;
  std::sort(kept.begin(), kept.end());
  // The rank is rounded down: of 11 levels, the range is the tenth less the second.
  auto at = [&](double share) { return kept[std::size_t(share * double(kept.size() - 1))]; };
  return at(0.95) - at(0.10);
}

double TruePeak(const TSignal& signal) {
  double samplePeak = 0;
  for (double v : signal) samplePeak = std::max(samplePeak, std::abs(v));
  const int taps = 16;
  const long long size = (long long)signal.size();
  double peak = samplePeak;
  for (long long i = 0; i < size; ++i) {
    // For speed, the gaps after samples below half the sample peak are not interpolated.
    if (std::abs(signal[std::size_t(i)]) < 0.5 * samplePeak) continue;
    for (int phase = 1; phase < 4; ++phase) {
      double t = phase / 4.0, sum = 0;
      for (int j = -taps + 1; j <= taps; ++j) {
        long long at = i + j;
        if (at < 0 || at >= size) continue;
        // `t` is a quarter, a half or three quarters, so `x` is never 0 and the sinc needs no
        // special case. The window fades it out towards 16 samples on either side.
        double x = j - t, window = 0.5 + 0.5 * std::cos(M_PI * x / taps);
        sum += signal[std::size_t(at)] * std::sin(M_PI * x) / (M_PI * x) * window;
      }
      peak = std::max(peak, std::abs(sum));
    }
  }
  return peak;
}

void Limit(TSignal& signal, double ceiling) {
  const std::size_t size = signal.size(), ahead = std::size_t(0.0015 * SongRate);
  const double recover = 1 - std::exp(-1 / (0.08 * SongRate));
  std::vector<double> need(size), held(size), gain(size);
  for (std::size_t i = 0; i < size; ++i) need[i] = std::min(1.0, ceiling / std::max(1e-12, std::abs(signal[i])));
  // The lowest gain the next `ahead` samples need (a sliding minimum), so that the
  // ramp below has reached it when the peak comes.
  std::deque<std::size_t> window;
  for (std::size_t j = size + ahead; j-- > 0;) {
    if (j < size) {
      while (!window.empty() && need[window.back()] >= need[j]) window.pop_back();
      // Going backwards, the deque holds indices falling from front to back with needs rising, so
      // the front is the minimum within reach.
      window.push_back(j);
    }
    while (!window.empty() && window.front() > j + ahead) window.pop_front();
    if (j < size) held[j] = need[window.front()];
  }
  double g = 1;
  // The gain drops at once but recovers gradually, and never exceeds `held`; averaging such gains
  // therefore still respects the peak ahead.
  for (std::size_t i = 0; i < size; ++i) gain[i] = g = std::min(held[i], g + (1 - g) * recover);
  // A moving average over the look-ahead smooths each drop into a ramp.
  double sum = double(ahead);
  for (std::size_t i = 0; i < size; ++i) {
    // A running sum of the last `ahead` gains, with 1 standing in for those before the start.
    sum += gain[i] - (i >= ahead ? gain[i - ahead] : 1.0);
    signal[i] *= sum / double(ahead);
  }
}

void Compress(TSignal& signal, double threshold, double ratio, double attack, double release) {
  const double average = 1 - std::exp(-1 / (0.06 * SongRate));
  const double down = 1 - std::exp(-1 / (attack * SongRate)), up = 1 - std::exp(-1 / (release * SongRate));
  double power = 0, reduction = 0;  // reduction in dB, 0 or below
  for (double& v : signal) {
    power += average * (v * v - power);
    // Doubling the mean power makes a full-scale sine read 0 dB.
    double level = 10 * std::log10(std::max(2 * power, 1e-20));
    // With threshold -20 and ratio 2, a level of -10 asks for -5 dB.
    double wanted = level > threshold ? (threshold - level) * (1 - 1 / ratio) : 0;
    reduction += (wanted < reduction ? down : up) * (wanted - reduction);
    v *= Gain(reduction);
  }
}

// Silence reads -240 dB instead of minus infinity.
double Decibels(double gain) { return 20 * std::log10(std::max(gain, 1e-12)); }
double Gain(double decibels) { return std::pow(10.0, decibels / 20); }
