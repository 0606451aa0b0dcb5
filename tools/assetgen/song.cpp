// A fifteen-bar loop in D major at about 95.5 beats per minute, so that one bar
// lasts exactly one swing of the sun (2.513 s): pad chords, a bass line, a
// reedy lead with a lower reed and an echo that sings one two-bar motif,
// stated and answered at the loop's top, where the band plays in full (a
// countermelody, an octave reed doubling the tune, sixteenths and cymbals),
// varied in a groove and a break, and brought back in a build that climbs to
// the tune's highest note, with a cut or a turn on a few long notes, a plucked
// arpeggio, kick, clap, toms, hats, a shaker and cymbals, over a bed of sea
// and wind that never stops, where a gull calls far off now and then.
// The loop opens on a full tonic held through its first bar, as loud as the
// full statement after it: the chord, the tune's D and the bass's root
// sustained under a ringing cymbal, with a lighter groove going on under it.
// Nothing new starts in its last beat but a soft hat, until the pickup at
// 2.36 s: the show ends about two seconds into the third pass, and so on the
// ringing chord rather than in a busy phrase, a thin intro or a hole. The
// build before it ends in a fill, a swell of noise and a held breath on the
// dominant seventh that lead into it, so the seam sounds like the music going
// on. After the opening bar the phrases are 4 + 3 + 3 + 4
// bars: full, groove, a break without drums, build. Every sound is added
// around a ring of exactly SongFrames frames, so tails, echoes and filters
// that run past the end continue at the beginning and the loop has no seam.
// Pad, lead, arpeggio and claps sound in a short, soft room; kick and bass
// stay dry. The mix is set to a loudness of -18 LUFS with its true peak under
// -1.5 dBTP.
#include "song.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <vector>

#include "noise.hpp"
#include "scene/uShared.hpp"

namespace {

constexpr long long Frames = SongFrames;
constexpr double Rate = SongRate;
constexpr int Bars = 15;
// One bar lasts exactly one swing of the sun (2 pi times 0.4 s), so the swing and
// the beat stay together; fifteen such bars fall about 74 ms short of the ring,
// and the last half bar, the dominant before the seam, holds its breath that
// much longer, slowing a little into the downbeat.
constexpr double StepFrames = 2 * M_PI * 0.4 * Rate / 16;  // one sixteenth note
constexpr double BreathStep = Bars * 16 - 8;
constexpr double BreathFrames = double(Frames) - Bars * 16 * StepFrames;
// The lead's lower reed, an octave under the tune, against it.
constexpr double LowerReed = 0.3;

using TBus = std::vector<double>;

long long Wrap(long long frame) {
  frame %= Frames;
  return frame < 0 ? frame + Frames : frame;
}

double Frequency(double midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12); }

// Where a step (a sixteenth) falls in the ring, the last half bar stretched.
double StepAt(double step) {
  double stretch = std::clamp((step - BreathStep) / 8, 0.0, 1.0);
  return step * StepFrames + stretch * BreathFrames;
}

long long StepFrame(double step) { return std::llround(StepAt(step)); }

// How long `steps` from `step` last, in seconds.
double Span(double step, double steps) { return (StepAt(step + steps) - StepAt(step)) / Rate; }

// Attack, decay to sustain while held, exponential release; the very end fades
// linearly to zero so that no voice stops with a step.
struct TEnvelope {
  double Attack, Decay, Sustain, Release;
  double Length(double held) const { return held + 6 * Release; }
  double At(double t, double held) const {
    double level;
    if (t < Attack) {
      level = t / Attack;
    } else {
      double d = std::min(t, held) - Attack;
      level = Sustain + (1 - Sustain) * std::exp(-std::max(0.0, d) / Decay);
      if (t > held) level *= std::exp(-(t - held) / Release);
    }
    double end = Length(held);
    if (t > end - Release) level *= std::max(0.0, (end - t) / Release);
    return level;
  }
};

// One period of a bright saw: forty harmonics, which stay under 15 kHz for the
// pad's highest note; the pad's sweeping filter decides how much of them sound.
std::vector<double> PadTable() {
  std::vector<double> table(4096);
  for (std::size_t i = 0; i < table.size(); ++i) {
    double phase = 2 * M_PI * double(i) / double(table.size());
    for (int k = 1; k <= 40; ++k) table[i] += std::sin(k * phase) / std::pow(k, 0.85);
  }
  return table;
}

double Lookup(const std::vector<double>& table, double phase) {
  double position = (phase - std::floor(phase)) * double(table.size());
  std::size_t i = std::size_t(position) % table.size();
  double f = position - std::floor(position);
  return table[i] + (table[(i + 1) % table.size()] - table[i]) * f;
}

// A biquad section (direct form I) with the usual low- and band-pass designs.
struct TBiquad {
  double B0, B1, B2, A1, A2;
  double X1 = 0, X2 = 0, Y1 = 0, Y2 = 0;
  // Takes another design's coefficients and keeps the state, for a filter that moves.
  void Retune(const TBiquad& design) {
    B0 = design.B0, B1 = design.B1, B2 = design.B2, A1 = design.A1, A2 = design.A2;
  }
  double Run(double x) {
    double y = B0 * x + B1 * X1 + B2 * X2 - A1 * Y1 - A2 * Y2;
    X2 = X1;
    X1 = x;
    Y2 = Y1;
    Y1 = y;
    return y;
  }
};

TBiquad LowPass(double frequency, double q) {
  double w = 2 * M_PI * frequency / Rate, alpha = std::sin(w) / (2 * q), c = std::cos(w), a0 = 1 + alpha;
  return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

TBiquad HighPass(double frequency, double q) {
  double w = 2 * M_PI * frequency / Rate, alpha = std::sin(w) / (2 * q), c = std::cos(w), a0 = 1 + alpha;
  return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

// A shelf of `decibels` above `frequency`, with the slope of a Butterworth section.
TBiquad HighShelf(double frequency, double decibels) {
  double a = std::pow(10.0, decibels / 40), w = 2 * M_PI * frequency / Rate, c = std::cos(w);
  double alpha = std::sin(w) / 2 * std::sqrt(2.0), root = 2 * std::sqrt(a) * alpha;
  double a0 = (a + 1) - (a - 1) * c + root;
  return {a * ((a + 1) + (a - 1) * c + root) / a0, -2 * a * ((a - 1) + (a + 1) * c) / a0,
          a * ((a + 1) + (a - 1) * c - root) / a0, 2 * ((a - 1) - (a + 1) * c) / a0,
          ((a + 1) - (a - 1) * c - root) / a0};
}

// A bell of `decibels` around `frequency`, `q` wide.
TBiquad Peak(double frequency, double q, double decibels) {
  double a = std::pow(10.0, decibels / 40), w = 2 * M_PI * frequency / Rate, alpha = std::sin(w) / (2 * q);
  double c = std::cos(w), a0 = 1 + alpha / a;
  return {(1 + alpha * a) / a0, -2 * c / a0, (1 - alpha * a) / a0, -2 * c / a0, (1 - alpha / a) / a0};
}

TBiquad BandPass(double frequency, double q) {
  double w = 2 * M_PI * frequency / Rate, alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
  return {alpha / a0, 0, -alpha / a0, -2 * std::cos(w) / a0, (1 - alpha) / a0};
}

// Runs a filter twice around the ring and keeps the second pass, so that its
// state at the seam is the settled one.
void FilterRing(TBus& bus, TBiquad filter) {
  for (int pass = 0; pass < 2; ++pass)
    for (long long i = 0; i < Frames; ++i) {
      double y = filter.Run(bus[i]);
      if (pass == 1) bus[i] = y;
    }
}

void AddPadNote(TBus& bus, const std::vector<double>& table, double step, double steps, double midi, double level,
                TRandom& random) {
  const TEnvelope envelope{0.45, 1.2, 0.8, 0.5};
  double held = Span(step, steps), f = Frequency(midi);
  long long start = StepFrame(step), length = std::llround(envelope.Length(held) * Rate);
  double phases[3] = {random.Uniform(), random.Uniform(), random.Uniform()};
  const double detune[3] = {1.0, 1.0035, 0.9968};
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    double sound = 0;
    for (int k = 0; k < 3; ++k) sound += Lookup(table, phases[k] + f * detune[k] * t);
    bus[Wrap(start + i)] += level * envelope.At(t, held) * sound / 3;
  }
}

void AddBassNote(TBus& bus, double step, double steps, double midi, double level) {
  const TEnvelope envelope{0.006, 0.25, 0.55, 0.07};
  double held = Span(step, steps) - 0.03, f = Frequency(midi);
  long long start = StepFrame(step), length = std::llround(envelope.Length(held) * Rate);
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate, p = 2 * M_PI * f * t;
    double tone = std::sin(p) + 0.35 * std::sin(2 * p) + 0.12 * std::sin(3 * p) * std::exp(-t / 0.15);
    bus[Wrap(start + i)] += level * envelope.At(t, held) * std::tanh(1.1 * tone);
  }
}

// Vibrato sets in gently after the attack.
double VibratoDepth(double t) {
  double x = std::clamp((t - 0.15) / 0.35, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}

// How loud the lead's harmonic at `hertz` sounds `t` seconds into a note, the
// colour of a free reed (a concertina's): a low-pass whose cutoff falls from 8
// to 4.5 kHz after the attack, so each note speaks bright and settles, a nasal
// body around 3 kHz and a buzz around 5 kHz that carry the reed's character,
// and a dip around 1.6 kHz, where the ear is most sensitive and the voice
// would turn shrill.
double LeadColour(double hertz, double t) {
  double cutoff = 4500 + 3500 * std::exp(-t / 0.12);
  double ratio = hertz / cutoff, low = 1 / std::sqrt(1 + ratio * ratio * ratio * ratio);
  double body = std::log2(hertz / 3000) / 0.5, buzz = std::log2(hertz / 5000) / 0.35;
  double dip = std::log2(hertz / 1600) / 0.6;
  return low * (1 + 0.6 * std::exp(-body * body) + 0.3 * std::exp(-buzz * buzz)) * (1 - 0.6 * std::exp(-dip * dip));
}

// The lead: two reeds a few cents apart, so that the tone beats slowly, each a
// series of harmonics under 12 kHz that falls slower than a saw's, the even
// ones a little weaker, weighted by LeadColour. The reed speaks with a short
// breath of noise around its body, and a vibrato sets in after the attack. An
// ornament (`grace`, a note or two a step around it) may open the note: each
// grace lasts 55 ms and slides into the next, without a new attack.
void AddLeadNote(TBus& bus, double step, double steps, double midi, double level,
                 const std::vector<double>& path = {}) {
  const TEnvelope envelope{0.03, 0.3, 0.8, 0.22};
  const double graceLength = 0.055;
  double held = Span(step, steps) - 0.02, f = Frequency(midi);
  long long start = StepFrame(step), length = std::llround(envelope.Length(held) * Rate);
  int harmonics = int(12000 / f);
  std::vector<double> weight(harmonics + 1);
  TRandom random{std::uint64_t(start)};
  TBiquad breath = BandPass(3000, 1.2);
  double phases[2] = {0, 0.37};
  const double reeds[2] = {1, 1.0025}, shares[2] = {0.62, 0.38};
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    // The colour changes slowly; weigh the harmonics every 64 frames.
    if (i % 64 == 0)
      for (int k = 1; k <= harmonics; ++k)
        weight[k] = LeadColour(k * f, t) / std::pow(k, 0.75) * (k % 2 ? 1 : 0.75);
    // The ornament's pitch, in semitones over the note, each grace gliding
    // into the next over its last 12 ms.
    double bend = 0;
    std::size_t g = std::size_t(t / graceLength);
    if (g < path.size()) {
      double into = t - double(g) * graceLength, glide = std::clamp((into - 0.043) / 0.012, 0.0, 1.0);
      double next = g + 1 < path.size() ? path[g + 1] : midi;
      bend = path[g] + (next - path[g]) * glide * glide * (3 - 2 * glide) - midi;
    }
    double vibrato = 1 + 0.0055 * std::sin(2 * M_PI * 5.3 * t) * VibratoDepth(t);
    double rate = f * std::pow(2.0, bend / 12) * vibrato / Rate, sound = 0;
    for (int r = 0; r < 2; ++r) {
      phases[r] += rate * reeds[r];
      double p = 2 * M_PI * (phases[r] - std::floor(phases[r]));
      for (int k = 1; k <= harmonics; ++k) sound += shares[r] * weight[k] * std::sin(k * p);
    }
    sound += 0.35 * breath.Run(random.Uniform() * 2 - 1) * std::exp(-t / 0.03);
    bus[Wrap(start + i)] += level * envelope.At(t, held) * sound;
  }
}

// The countermelody's voice: soft and round, a sine with a little of its
// second and third harmonics, slow to speak, so that it stays behind the lead.
void AddCounterNote(TBus& bus, double step, double steps, double midi, double level) {
  const TEnvelope envelope{0.12, 0.6, 0.8, 0.35};
  double held = Span(step, steps) - 0.03, f = Frequency(midi);
  long long start = StepFrame(step), length = std::llround(envelope.Length(held) * Rate);
  double phase = 0;
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    phase += f * (1 + 0.003 * std::sin(2 * M_PI * 4.6 * t) * VibratoDepth(t)) / Rate;
    double p = 2 * M_PI * phase;
    bus[Wrap(start + i)] += level * envelope.At(t, held) * (std::sin(p) + 0.3 * std::sin(2 * p) + 0.12 * std::sin(3 * p));
  }
}

void AddPluck(TBus& bus, double step, double midi, double level) {
  const double decay = 0.3;
  double f = Frequency(midi);
  long long start = StepFrame(step), length = std::llround(decay * 7 * Rate);
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate, p = 2 * M_PI * f * t;
    double amplitude = std::min(1.0, t / 0.003) * std::exp(-t / decay) * std::max(0.0, 1 - t / (decay * 7));
    double index = 2.2 * std::exp(-t / 0.05);
    bus[Wrap(start + i)] += level * amplitude * std::sin(p + index * std::sin(2 * p));
  }
}

void AddKick(TBus& bus, double step, double level, TRandom& random) {
  // A short tail, gone in about 150 ms, so that it does not ring under the bass.
  long long start = StepFrame(step), length = std::llround(0.35 * Rate);
  double phase = 0;
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    phase += (46 + 125 * std::exp(-t / 0.032)) / Rate;
    double amplitude = std::min(1.0, t / 0.0015) * std::exp(-t / 0.075) * (1 - t / 0.35);
    double click = 0.12 * (random.Uniform() * 2 - 1) * std::exp(-t / 0.002);
    bus[Wrap(start + i)] += level * (amplitude * std::sin(2 * M_PI * phase) + click);
  }
}

// Three quick noise bursts through two band-passes, a body and a bright snap,
// then a short tail, over a low thud.
void AddClap(TBus& bus, double step, double level, TRandom& random) {
  long long start = StepFrame(step), length = std::llround(0.5 * Rate);
  TBiquad filter = BandPass(1400, 0.9), snap = BandPass(4200, 0.8);
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    double noise = random.Uniform() * 2 - 1;
    double y = filter.Run(noise) + 0.8 * snap.Run(noise);
    double bursts = 0;
    for (double at : {0.0, 0.011, 0.022})
      if (t >= at) bursts += std::exp(-(t - at) / 0.0055);
    double tail = t >= 0.022 ? 0.7 * std::exp(-(t - 0.022) / 0.11) : 0;
    double amplitude = std::min(1.0, t / 0.0008) * (bursts + tail) * (1 - t / 0.5);
    double thud = 0.35 * std::sin(2 * M_PI * 185 * t) * std::exp(-t / 0.045) * std::min(1.0, t / 0.001);
    bus[Wrap(start + i)] += level * (amplitude * y * 2.2 + thud);
  }
}

// White noise through two one-pole high-passes: the metal of hats and cymbals.
// The smaller `Keep`, the higher the cut.
struct THighNoise {
  double Keep;
  double Previous = 0, High1 = 0, Previous1 = 0, High2 = 0;
  double Next(TRandom& random) {
    double x = random.Uniform() * 2 - 1;
    High1 = Keep * (High1 + x - Previous);
    Previous = x;
    High2 = Keep * (High2 + High1 - Previous1);
    Previous1 = High1;
    return High2;
  }
};

// A hat: noise kept between about 6 and 12 kHz, a tick rather than a hiss.
void AddHat(TBus& bus, double step, double decay, double level, TRandom& random) {
  long long start = StepFrame(step), length = std::llround(decay * 7 * Rate);
  TBiquad low = HighPass(6000, 0.71), high = LowPass(12000, 0.71);
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    double amplitude = std::min(1.0, t / 0.0005) * std::exp(-t / decay) * std::max(0.0, 1 - t / (decay * 7));
    bus[Wrap(start + i)] += level * amplitude * high.Run(low.Run(random.Uniform() * 2 - 1));
  }
}

// A shaker: a short hiss of noise band-passed between 4.5 and 6.5 kHz, where it
// gives the beat its presence.
void AddShaker(TBus& bus, double step, double level, TRandom& random) {
  long long start = StepFrame(step), length = std::llround(0.15 * Rate);
  TBiquad first = BandPass(4500, 0.9), second = BandPass(6500, 0.9);
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    double amplitude = std::min(1.0, t / 0.008) * std::exp(-t / 0.03) * (1 - t / 0.15);
    bus[Wrap(start + i)] += level * amplitude * second.Run(first.Run(random.Uniform() * 2 - 1));
  }
}

// A tom: a sine that falls a little in pitch as it is struck, with a breath of
// noise on the attack.
void AddTom(TBus& bus, double step, double hertz, double level, TRandom& random) {
  long long start = StepFrame(step), length = std::llround(0.6 * Rate);
  double phase = 0;
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    phase += hertz * (1 + 0.6 * std::exp(-t / 0.03)) / Rate;
    double amplitude = std::min(1.0, t / 0.002) * std::exp(-t / 0.16) * (1 - t / 0.6);
    double breath = 0.15 * (random.Uniform() * 2 - 1) * std::exp(-t / 0.01);
    bus[Wrap(start + i)] += level * (amplitude * std::sin(2 * M_PI * phase) + breath);
  }
}

// A cymbal: noise through two high-passes near 6 kHz with a long tail. It marks
// the downbeats that open a phrase and gives the mix its air above 10 kHz; a
// longer `decay` lets it ring on under a held chord.
void AddCymbal(TBus& bus, double step, double level, TRandom& random, double decay = 0.9) {
  const double end = 3.2;
  long long start = StepFrame(step), length = std::llround(end * Rate);
  THighNoise noise{0.42};
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    double amplitude = std::min(1.0, t / 0.002) * (0.35 * std::exp(-t / 0.05) + std::exp(-t / decay)) * (1 - t / end);
    bus[Wrap(start + i)] += level * amplitude * noise.Next(random);
  }
}

// A swell of bright noise that grows toward the downbeat after `steps`, where it
// stops, as the cymbal there takes over.
void AddRiser(TBus& bus, double step, double steps, double level, TRandom& random) {
  long long start = StepFrame(step), length = StepFrame(step + steps) - start;
  double previous = 0, high = 0;
  for (long long i = 0; i < length; ++i) {
    double x = random.Uniform() * 2 - 1, rise = double(i) / double(length);
    high = 0.5 * (high + x - previous);
    previous = x;
    bus[Wrap(start + i)] += level * rise * rise * rise * std::min(1.0, double(length - i) / 200) * high;
  }
}

// A value that wanders smoothly around the loop: a sum of slow sines whose
// periods divide the ring, so that it joins itself at the seam; in [0, 1].
double Wander(long long frame, const int (&cycles)[3], double offset) {
  double x = double(frame) / double(Frames), sum = 0;
  for (int k = 0; k < 3; ++k) sum += std::sin(2 * M_PI * (cycles[k] * x + offset * (k + 1)));
  return 0.5 + sum / 6;
}

// Pink noise (equal power in every octave), from white noise through a bank of
// one-pole filters.
TBus PinkNoise(TRandom& random) {
  TBus noise(Frames);
  double b[6] = {};
  const double keep[6] = {0.99886, 0.99332, 0.969, 0.8665, 0.55, -0.7616};
  const double add[6] = {0.0555179, 0.0750759, 0.153852, 0.3104856, 0.5329522, -0.016898};
  for (int pass = 0; pass < 2; ++pass)
    for (long long i = 0; i < Frames; ++i) {
      double white = random.Uniform() * 2 - 1, sum = 0.5362 * white;
      for (int k = 0; k < 6; ++k) sum += b[k] = keep[k] * b[k] + add[k] * white;
      noise[i] = sum / 4;
    }
  return noise;
}

// The sea: a wash of pink noise under 2 kHz that never stops, swelling into a
// wave every two bars (two swings of the sun), each breaking on a downbeat with
// a hiss of foam; the waves of the break are the largest, as the sea carries it.
void AddSea(TBus& bus, double level, TRandom& random) {
  TBus swell(Frames), foam(Frames);
  for (int bar = 0; bar < Bars; bar += 2) {
    double height = bar >= 8 && bar < 12 ? 1.5 : 1.0;
    long long crest = StepFrame(bar * 16.0), start = crest - std::llround(2.2 * Rate);
    long long length = std::llround(6.5 * Rate);
    for (long long i = 0; i < length; ++i) {
      double t = i / Rate;
      double rise = std::min(1.0, t / 2.2);
      double shape = rise * rise * (3 - 2 * rise) * std::exp(-std::max(0.0, t - 2.2) / 1.3);
      double hiss = t > 1.8 ? std::exp(-std::max(0.0, t - 2.3) / 1.1) * std::min(1.0, (t - 1.8) / 0.5) : 0;
      swell[Wrap(start + i)] += height * shape;
      foam[Wrap(start + i)] += height * hiss;
    }
  }
  TBus low = PinkNoise(random), high(Frames);
  for (double& n : high) n = random.Uniform() * 2 - 1;
  FilterRing(low, LowPass(1800, 0.7));
  FilterRing(low, LowPass(1800, 0.7));
  FilterRing(low, HighPass(40, 0.7));
  FilterRing(high, HighPass(4500, 0.7));
  FilterRing(high, LowPass(12000, 0.7));
  for (long long i = 0; i < Frames; ++i)
    bus[i] += level * ((0.5 + swell[i]) * low[i] * 2.4 + 0.3 * foam[i] * high[i]);
}

// The wind: noise through a resonant band-pass that sweeps slowly between about
// 400 Hz and 1.5 kHz in gusts, and a faint breath of air above 7 kHz that never
// stops, so the top of the mix does not fall silent when the drums rest.
void AddWind(TBus& bus, double level, double air, TRandom& random) {
  const int pitchCycles[3] = {2, 5, 9}, gustCycles[3] = {3, 4, 11};
  const double q = 4.5;
  TBus noise(Frames), breath(Frames);
  for (double& n : noise) n = random.Uniform() * 2 - 1;
  for (double& n : breath) n = random.Uniform() * 2 - 1;
  FilterRing(breath, HighPass(7000, 0.7));
  FilterRing(breath, HighPass(7000, 0.7));
  FilterRing(breath, LowPass(15000, 0.7));
  TBiquad filter{};
  for (int pass = 0; pass < 2; ++pass)
    for (long long i = 0; i < Frames; ++i) {
      if (i % 64 == 0) filter.Retune(BandPass(400 * std::pow(1500.0 / 400, Wander(i, pitchCycles, 0.3)), q));
      double y = filter.Run(noise[i]);
      if (pass == 1) {
        double gust = Wander(i, gustCycles, 0.7);
        bus[i] += level * y * (0.3 + gust * gust) + air * breath[i] * (0.6 + 0.4 * gust);
      }
    }
}

// A feedback echo of the bus onto itself, around the ring.
void AddEcho(TBus& into, const TBus& from, double delaySteps, double send, double feedback) {
  long long delay = StepFrame(delaySteps);
  double gain = send;
  for (int repeat = 1; repeat <= 10; ++repeat, gain *= feedback)
    for (long long i = 0; i < Frames; ++i) into[i] += gain * from[Wrap(i - repeat * delay)];
}

// A gull far off: a few cries, each falling from about 2.5 to 1.6 kHz and
// rising again at its end, with a little of its second and third harmonics and
// a rasp; each cry softer and shorter than the one before.
void AddGull(TBus& bus, double step, int cries, double level) {
  long long at = StepFrame(step);
  for (int c = 0; c < cries; ++c) {
    double length = 0.34 - 0.05 * c, top = 2500 - 120 * c, low = 1600, end = 1900;
    long long frames = std::llround(length * Rate);
    double phase = 0, loud = level * std::pow(0.7, c);
    for (long long i = 0; i < frames; ++i) {
      double t = i / Rate, u = t / length;
      double fall = (0.6 - u) / 0.6, rise = (u - 0.6) / 0.4;
      phase += (u < 0.6 ? low + (top - low) * fall * fall : low + (end - low) * rise * rise) / Rate;
      double p = 2 * M_PI * phase;
      double amplitude = std::min(1.0, t / 0.03) * std::min(1.0, (length - t) / 0.08);
      double rasp = 1 + 0.3 * std::sin(2 * M_PI * 85 * t);
      bus[Wrap(at + i)] += loud * amplitude * rasp * (std::sin(p) + 0.4 * std::sin(2 * p) + 0.15 * std::sin(3 * p));
    }
    at += frames + std::llround(0.12 * Rate);
  }
}

// A short, soft room, after the classic design of parallel damped combs and
// all-passes in series: the lengths (in frames) are mutually prime, so their
// echoes do not pile up on one pitch. Each runs twice around the ring, like
// FilterRing, so that the tail that runs past the end sounds at the beginning
// and the loop keeps no seam. Its return is high-passed, so the room never
// muddies the bass.
TBus Reverb(const TBus& send, double feedback, double damping) {
  const long long combs[] = {1116, 1188, 1277, 1356, 1422, 1491};
  const long long passes[] = {556, 441, 341, 225};
  const long long preDelay = std::llround(0.012 * Rate);
  TBus wet(Frames);
  for (long long length : combs) {
    TBus comb(Frames);
    double low = 0;
    for (int pass = 0; pass < 2; ++pass)
      for (long long i = 0; i < Frames; ++i) {
        low += (1 - damping) * (comb[Wrap(i - length)] - low);
        comb[i] = send[Wrap(i - preDelay)] + feedback * low;
      }
    for (long long i = 0; i < Frames; ++i) wet[i] += comb[i] / std::size(combs);
  }
  for (long long length : passes) {
    TBus in = wet;
    for (int pass = 0; pass < 2; ++pass)
      for (long long i = 0; i < Frames; ++i) wet[i] = -0.5 * in[i] + in[Wrap(i - length)] + 0.5 * wet[Wrap(i - length)];
  }
  FilterRing(wet, HighPass(350, 0.71));
  FilterRing(wet, HighPass(350, 0.71));
  return wet;
}

struct TChord {
  double Bass;    // the bass note
  double Pad[4];  // the pad's voicing
};

const TChord D = {38, {54, 57, 62, 66}}, DOverFs = {42, {54, 57, 62, 66}}, Bm = {35, {54, 59, 62, 66}},
             G = {43, {55, 59, 62, 67}}, Gm = {43, {55, 58, 62, 67}}, A = {45, {52, 57, 61, 64}},
             A7 = {45, {55, 57, 61, 64}}, Em = {40, {55, 59, 64, 67}}, Em7 = {40, {55, 59, 62, 64}};

// Two chords per bar: first and second half. The build borrows G minor from the
// minor key for half a bar; the loop's last half bar is the dominant seventh,
// whose G (held over from the E minor before it) falls to the F# of the first
// bar's tonic, right on the seam.
const TChord* const Progression[Bars][2] = {
    {&D, &D},   {&D, &D}, {&G, &G},             {&Em, &Em}, {&A, &A},  {&Bm, &Bm}, {&G, &G},  {&Em7, &Em7},
    {&A, &A7},  {&Bm, &Bm}, {&DOverFs, &DOverFs}, {&Em, &A},  {&D, &D},  {&G, &Gm},  {&Em7, &A7}};

struct TNote {
  int Bar;  // 1 to 15
  double Step, Midi, Steps;
};

// The tune is built on one two-bar motif, a pickup from A up to D that climbs
// in a dotted rhythm to A and falls back (bars 2-3), answered by the same
// rhythm from B that ends on a suspension over A (bars 4-5), both in the full
// statement. The groove sings it again over B minor and lets it rise to B
// (6-9); the break slows its first bar to half speed (10-11); the build brings
// it back and climbs on to the highest note, the D in bar 14, before falling
// through the leading tone C# into the first bar's D over the held tonic; the
// pickup comes on the bar's last sixteenth.
const TNote Melody[] = {
    {1, 0, 74, 15},  {1, 15, 69, 1},                                                        // D, pickup A
    {2, 0, 74, 3},   {2, 3, 76, 1},   {2, 4, 78, 4},  {2, 8, 81, 6},  {2, 14, 78, 2},       // D E F# A F#
    {3, 0, 79, 3},   {3, 3, 78, 1},   {3, 4, 76, 4},  {3, 8, 74, 8},                        // G F# E D
    {4, 0, 71, 3},   {4, 3, 73, 1},   {4, 4, 74, 4},  {4, 8, 79, 6},  {4, 14, 76, 2},       // B C# D G E
    {5, 0, 76, 3},   {5, 3, 74, 5},   {5, 8, 73, 6},  {5, 14, 69, 2},                       // E D C#, A
    {6, 0, 74, 3},   {6, 3, 76, 1},   {6, 4, 78, 4},  {6, 8, 81, 6},  {6, 14, 78, 2},       // D E F# A F#
    {7, 0, 79, 3},   {7, 3, 81, 1},   {7, 4, 83, 4},  {7, 8, 81, 3},  {7, 11, 79, 1},       // G A B A G
    {7, 12, 78, 4},                                                                         // F#
    {8, 0, 71, 3},   {8, 3, 73, 1},   {8, 4, 74, 4},  {8, 8, 79, 4},  {8, 12, 78, 2},       // B C# D G F#
    {8, 14, 76, 2},  {9, 0, 76, 3},   {9, 3, 74, 5},  {9, 8, 73, 4},                        // E, E D C#
    {10, 0, 74, 6},  {10, 6, 76, 2},  {10, 8, 78, 8},                                       // D E F#
    {11, 0, 81, 12}, {11, 12, 78, 4},                                                       // A F#
    {12, 0, 79, 6},  {12, 6, 78, 2},  {12, 8, 76, 6}, {12, 14, 69, 2},                      // G F# E, A
    {13, 0, 74, 3},  {13, 3, 76, 1},  {13, 4, 78, 4}, {13, 8, 81, 6}, {13, 14, 83, 2},      // D E F# A B
    {14, 0, 86, 6},  {14, 6, 83, 2},  {14, 8, 81, 4}, {14, 12, 79, 4},                      // D B A G
    {15, 0, 78, 3},  {15, 3, 76, 1},  {15, 4, 79, 4}, {15, 8, 76, 3}, {15, 11, 74, 1},      // F# E G E D
    {15, 12, 73, 4},                                                                        // C#
};

// A few long notes open with an ornament, as a player would sing them: a cut
// from the note above, or a turn around the note, each grace a quick 55 ms.
struct TOrnament {
  int Bar;
  double Step;
  std::vector<double> Graces;
};
const TOrnament Ornaments[] = {
    {2, 8, {83}},           // A, cut from B
    {3, 8, {76, 74, 73}},   // D, turned through E D C#
    {6, 8, {83, 81, 79}},   // A, turned through B A G
    {10, 8, {79}},          // F#, cut from G
    {11, 0, {83, 81, 79}},  // A, turned
    {12, 8, {78}},          // E, cut from F#
    {14, 0, {88}},          // the highest D, cut from E
};

// The countermelody, in half notes under the tune: it joins the build at the
// tune's highest note, falls by semitones through the borrowed chord and holds
// the G that becomes the dominant's seventh, to resolve to F# on the loop's
// first downbeat and hold it through the bar, in the tonic that sustains
// there; then it goes on under the full statement in thirds and sixths below
// the motif and its answer, and rests in the groove.
const TNote Counter[] = {
    {14, 0, 71, 8}, {14, 8, 70, 8}, {15, 0, 67, 16}, {1, 0, 66, 16},
    {2, 0, 69, 8},  {2, 8, 66, 8},  {3, 0, 71, 8},  {3, 8, 67, 8}, {4, 0, 67, 8}, {4, 8, 71, 8},
    {5, 0, 69, 8},  {5, 8, 64, 8},  {6, 0, 66, 8},
};

// What each bar plays, in phrases of 4 + 3 + 3 + 4 bars after the opening one:
// the tonic downbeat over a lighter groove; the full statement, right after
// it, with the countermelody, the octave reed, sixteenths and cymbals; a
// groove, with claps, the shaker and a busier bass; a break of three bars
// without drums; and a build that starts light out of the break, adds the
// sixteenths and the countermelody at the tune's highest note and ends in a
// fill and a held breath on the dominant that lead into the downbeat.
enum class TPart { Open, Full, Groove, Break, Light, Build };
const TPart Parts[Bars] = {TPart::Open,  TPart::Full,   TPart::Full,   TPart::Full,  TPart::Full,
                           TPart::Groove, TPart::Groove, TPart::Groove, TPart::Break, TPart::Break,
                           TPart::Break,  TPart::Light,  TPart::Build,  TPart::Build, TPart::Build};

bool Quiet(TPart part) { return part == TPart::Break; }

// Whether a bar (from 0) plays sixteenths in hats and arpeggio: the full
// statement and the build's last two bars.
bool Sixteenths(int bar) { return Parts[bar] == TPart::Full || (Parts[bar] == TPart::Build && bar >= Bars - 2); }

// The chord of a half bar, counted around the loop.
const TChord& ChordAt(int half) {
  half = ((half % (2 * Bars)) + 2 * Bars) % (2 * Bars);
  return *Progression[half / 2][half % 2];
}

// The bass of one half bar. In the groove: root, octave, fifth and a note that
// leads to the next chord's root (a semitone under it, or the octave when the
// chord stays); long roots in the break, well down so that it stays open, and
// the root held through the opening bar under its held chord.
void AddBassFigure(TBus& bass, int half, TPart part) {
  const TChord& chord = ChordAt(half);
  double step = half * 8.0, root = chord.Bass, next = ChordAt(half + 1).Bass;
  if (Quiet(part)) {
    if (half % 2 == 0) AddBassNote(bass, step, ChordAt(half + 1).Bass == root ? 16 : 8, root, 0.12);
    else if (ChordAt(half - 1).Bass != root) AddBassNote(bass, step, 8, root, 0.12);
    return;
  }
  if (part == TPart::Open) {
    if (half % 2 == 0) AddBassNote(bass, step, 16, root, 0.3);
    return;
  }
  double lead = next == root ? root + 12 : next - 1;
  if (part == TPart::Light) {
    AddBassNote(bass, step, 6, root, 0.24);
    AddBassNote(bass, step + 6, 2, half % 2 == 1 ? lead : root + 7, 0.19);
    return;
  }
  AddBassNote(bass, step, 3, root, 0.26);
  AddBassNote(bass, step + 3, 1, root + 12, 0.19);
  AddBassNote(bass, step + 4, 2, root + 7, 0.23);
  AddBassNote(bass, step + 6, 2, part == TPart::Full || part == TPart::Build || half % 2 == 1 ? lead : root, 0.21);
}

// The arpeggio of one half bar over the pad's voicing an octave up: eighths in
// the groove and where the build starts, sixteenths in the full statement and
// the build's last two bars, a bell of
// quarter notes two octaves up in the break; a soft falling one under the
// opening bar's downbeat, and two notes struck together on its third beat,
// whose echoes, a dotted eighth apart, stay clear of the show's last moment.
void AddArpFigure(TBus& arp, int half, TPart part) {
  const TChord& chord = ChordAt(half);
  double step = half * 8.0;
  if (Quiet(part)) {
    const int order[2][2] = {{3, 1}, {2, 0}};
    for (int q = 0; q < 2; ++q) AddPluck(arp, step + 4 * q, chord.Pad[order[half % 2][q]] + 24, 0.09);
    return;
  }
  if (part == TPart::Open) {
    if (half % 2 == 0)
      for (int e = 0; e < 4; ++e) AddPluck(arp, step + 2 * e, chord.Pad[3 - e] + 12, 0.075 - 0.01 * e);
    else
      for (int e = 0; e < 2; ++e) AddPluck(arp, step, chord.Pad[1 + e] + 12, 0.06);
    return;
  }
  // Sixteenths in the full statement and the build's last two bars, but the
  // last half bar, the held breath before the seam, goes back to eighths.
  if (!Sixteenths(half / 2) || half == 2 * Bars - 1) {
    const int order[4] = {0, 1, 2, 3};
    const int back[4] = {2, 1, 3, 2};
    for (int e = 0; e < 4; ++e)
      AddPluck(arp, step + 2 * e, chord.Pad[(half % 2 ? back : order)[e]] + 12, e % 2 ? 0.07 : 0.095);
    return;
  }
  const int order[8] = {0, 1, 2, 3, 2 + 12, 3, 2, 1};
  for (int s = 0; s < 8; ++s) {
    int index = order[s] % 12;
    double octave = order[s] >= 12 ? 12 : 0;
    AddPluck(arp, step + s, chord.Pad[index] + 12 + octave, s % 2 ? 0.045 : 0.07);
  }
}

// The fill that closes a phrase: toms falling from high to low over the last
// beat, or over the last two in the bar before the loop begins again, with
// claps that grow louder into the downbeat.
void AddFill(TBus& drums, TBus& claps, double base, bool last, TRandom& random) {
  const double toms[8] = {196, 196, 165, 165, 131, 131, 98, 82};
  int first = last ? 8 : 12;
  for (int s = first; s < 16; ++s) {
    double rise = double(s - first + 1) / (16 - first);
    AddTom(drums, base + s, toms[last ? s - 8 : 2 * (s - 12) + 1], (0.26 + 0.16 * rise) * (last ? 0.6 : 1), random);
    if (last && s % 2 == 1) AddClap(claps, base + s, 0.06 + 0.08 * rise, random);
  }
}

void AddDrums(TBus& drums, TBus& claps, TBus& hats, TBus& shaker, int bar, TPart part, TRandom& random) {
  double base = bar * 16.0;
  bool fill = bar == 4 || bar == 7 || bar == Bars - 1;
  if (part == TPart::Break) {
    // The break's last beat lifts out of it: hats that grow and a soft kick
    // on every sixteenth.
    if (bar == 10) {
      for (int s = 8; s < 16; ++s) AddHat(hats, base + s, 0.015, 0.025 + 0.04 * (s - 8) / 7, random);
      for (int q = 0; q < 4; ++q) AddKick(drums, base + 12 + q, 0.12 + 0.06 * q, random);
    }
    return;
  }
  if (part == TPart::Open) {
    // The downbeat in full with a cymbal that rings through the bar, then a
    // lighter groove goes on under the held chord: kick on one and three, a
    // soft clap on two, hats on the eighths and the shaker through the first
    // three beats. In the last beat only a soft hat opens, on its second
    // eighth, so that the show, which ends 2.05 s in, stops on the ringing
    // chord rather than on a new stroke.
    AddCymbal(drums, base, 0.45, random, 2.0);
    AddKick(drums, base, 0.55, random);
    AddKick(drums, base + 8, 0.4, random);
    AddClap(claps, base + 4, 0.18, random);
    for (int e = 0; e < 6; ++e) AddHat(hats, base + e * 2, 0.02, e % 2 ? 0.12 : 0.08, random);
    AddHat(hats, base + 14, 0.1, 0.06, random);
    for (int s = 0; s < 12; ++s)
      AddShaker(shaker, base + s, (s % 4 == 2 ? 0.34 : (s % 2 ? 0.15 : 0.22)) * (1 - 0.04 * s), random);
    return;
  }
  if (part == TPart::Light) {
    // The build starts light, out of the break: kick, light hats on the
    // eighths, soft claps and the shaker's offbeats.
    AddKick(drums, base, 0.42, random);
    AddKick(drums, base + 8, 0.34, random);
    AddClap(claps, base + 4, 0.1, random);
    AddClap(claps, base + 12, 0.1, random);
    for (int e = 0; e < 8; ++e) AddHat(hats, base + e * 2, 0.02, e % 2 ? 0.13 : 0.08, random);
    for (int s = 2; s < 16; s += 4) AddShaker(shaker, base + s, 0.24, random);
    return;
  }
  // The full statement, the groove and the build: kick on one and three, clap
  // on two and four, hats on the eighths, the shaker on every sixteenth. The
  // full statement adds sixteenths in the hats, a kick before the third beat
  // and cymbals; the build adds them in its last two bars, with a softer
  // cymbal on the tune's highest note in bar 14. In the loop's last half bar
  // shaker and sixteenths stop, a swell of noise rises and the toms lead into
  // the downbeat.
  bool busyBar = Sixteenths(bar);
  int busy = bar == Bars - 1 ? 8 : 16;
  if (bar == 1) AddCymbal(drums, base, 0.34, random);
  if (bar == 3 || bar == 5 || bar == 13) AddCymbal(drums, base, 0.26, random);
  AddKick(drums, base, 0.52, random);
  AddKick(drums, base + 8, 0.46, random);
  if (!fill && (bar % 4 == 2 || busyBar)) AddKick(drums, base + 14, 0.3, random);
  AddClap(claps, base + 4, 0.24, random);
  if (!fill) AddClap(claps, base + 12, 0.24, random);
  for (int e = 0; e < (fill ? 6 : 8); ++e) AddHat(hats, base + e * 2, 0.02, e % 2 ? 0.11 : 0.068, random);
  if (!fill && bar % 2 == 1) AddHat(hats, base + 14, 0.1, 0.038, random);
  if (busyBar)
    for (int s = 1; s < busy; s += 2) AddHat(hats, base + s, 0.01, 0.021, random);
  for (int s = 0; s < busy; ++s) AddShaker(shaker, base + s, s % 4 == 2 ? 0.42 : (s % 2 ? 0.19 : 0.27), random);
  if (bar == Bars - 1) AddRiser(drums, base + 8, 8, 0.3, random);
  if (fill) AddFill(drums, claps, base, bar == Bars - 1, random);
}

// The pad's low-pass: open on the downbeat and in the full statement, closing
// a little through the groove and much for the break, and opening again
// through the build, where it ends where it began. Within that, each
// chord speaks bright and darkens as it is held, so that the pad's upper
// harmonics come and go with the harmony instead of standing still; only the
// opening bar's tonic stays open while it is held, where the show ends.
void SweepPad(TBus& pad) {
  struct TKey {
    double Bar, Hertz;
  };
  const TKey keys[] = {{0, 6000}, {1, 5000}, {5, 4500}, {7.5, 3200}, {8.5, 1200}, {11, 1600}, {14, 4000}, {15, 6000}};
  auto cutoff = [&](double bar) {
    std::size_t k = 1;
    while (k + 1 < std::size(keys) && bar > keys[k].Bar) ++k;
    double t = std::clamp((bar - keys[k - 1].Bar) / (keys[k].Bar - keys[k - 1].Bar), 0.0, 1.0);
    // Seconds since the chord that sounds began: every bar, and every half bar
    // where the harmony moves.
    int whole = std::min(int(bar), Bars - 1);
    double into = bar - whole;
    if (into >= 0.5 && Progression[whole][0] != Progression[whole][1]) into -= 0.5;
    double held = into * 16 * StepFrames / Rate;
    double bloom = 0.35 + 0.65 * (1 - std::exp(-held / 0.06)) * std::exp(-held / (bar < 1 ? 4.0 : 0.8));
    return keys[k - 1].Hertz * std::pow(keys[k].Hertz / keys[k - 1].Hertz, t) * bloom;
  };
  // A state-variable filter of the topology-preserving kind, which stays well
  // behaved while its cutoff moves; twice around the ring, like FilterRing.
  const double damping = 1 / 0.9;
  double s1 = 0, s2 = 0, g = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (long long i = 0; i < Frames; ++i) {
      if (i % 32 == 0) g = std::tan(M_PI * cutoff(double(Bars) * double(i) / double(Frames)) / Rate);
      double a1 = 1 / (1 + g * (g + damping)), a2 = g * a1, a3 = g * a2;
      double v3 = pad[i] - s2, v1 = a1 * s1 + a2 * v3, v2 = s2 + a2 * s1 + a3 * v3;
      s1 = 2 * v1 - s1;
      s2 = 2 * v2 - s2;
      if (pass == 1) pad[i] = v2;
    }
}

// A peak limiter, as a mastering engineer would put last: the gain falls just
// ahead of a peak that would pass `ceiling` (a lookahead of 1.5 ms, ramped so
// that it never clicks) and recovers over about 80 ms. It runs around the
// ring, so the gain at the seam is the settled one.
void Limit(TBus& mix, double ceiling) {
  const long long ahead = std::llround(0.0015 * Rate);
  const double recover = 1 - std::exp(-1 / (0.08 * Rate));
  std::vector<double> need(Frames), gain(Frames);
  for (long long i = 0; i < Frames; ++i) need[i] = std::min(1.0, ceiling / std::max(1e-12, std::abs(mix[i])));
  // The lowest gain any sample of the next `ahead` needs, so that the ramp
  // below has reached it by the time the peak comes.
  std::vector<double> held(Frames);
  for (long long i = 0; i < Frames; ++i) {
    double low = 1;
    for (long long j = 0; j <= ahead; ++j) low = std::min(low, need[Wrap(i + j)]);
    held[i] = low;
  }
  double g = 1;
  for (int pass = 0; pass < 2; ++pass)
    for (long long i = 0; i < Frames; ++i) gain[i] = g = std::min(held[i], g + (1 - g) * recover);
  double sum = 0;
  for (long long j = 0; j < ahead; ++j) sum += gain[Wrap(-j)];
  for (long long i = 0; i < Frames; ++i) {
    sum += gain[i] - gain[Wrap(i - ahead)];
    mix[i] *= sum / double(ahead);
  }
}

// Integrated loudness in LUFS of a mono signal, as ITU-R BS.1770 measures it:
// K-weighting, 400 ms blocks every 100 ms, an absolute gate at -70 LUFS and a
// relative one 10 LU under the blocks that pass it.
double Loudness(const TBus& signal) {
  double k = std::tan(M_PI * 1681.974450955533 / Rate), vh = std::pow(10.0, 3.999843853973347 / 20);
  double vb = std::pow(vh, 0.4996667741545416), q = 0.7071752369554196, a0 = 1 + k / q + k * k;
  TBiquad shelf{(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
  k = std::tan(M_PI * 38.13547087602444 / Rate);
  q = 0.5003270373238773;
  a0 = 1 + k / q + k * k;
  TBiquad highPass{1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
  std::vector<double> squares(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) {
    double y = highPass.Run(shelf.Run(signal[i]));
    squares[i] = y * y;
  }
  const std::size_t hop = std::size_t(Rate / 10), block = 4 * hop;
  std::vector<double> blocks;
  for (std::size_t start = 0; start + block <= squares.size(); start += hop) {
    double sum = 0;
    for (std::size_t i = start; i < start + block; ++i) sum += squares[i];
    blocks.push_back(sum / double(block));
  }
  auto lufs = [](double meanSquare) { return -0.691 + 10 * std::log10(meanSquare); };
  auto gatedMean = [&](double gate) {
    double sum = 0;
    int count = 0;
    for (double b : blocks)
      if (lufs(b) > gate) sum += b, ++count;
    return count ? sum / count : 1e-12;
  };
  return lufs(gatedMean(lufs(gatedMean(-70)) - 10));
}

// The highest level between and at the samples, from a four-times oversampling
// by windowed sinc interpolation around every loud sample.
double TruePeak(const TBus& signal) {
  double samplePeak = 0;
  for (double v : signal) samplePeak = std::max(samplePeak, std::abs(v));
  const int taps = 16;
  double peak = samplePeak;
  for (long long i = 0; i < Frames; ++i) {
    if (std::abs(signal[i]) < 0.6 * samplePeak) continue;
    for (int phase = 1; phase < 4; ++phase) {
      double t = phase / 4.0, sum = 0;
      for (int j = -taps + 1; j <= taps; ++j) {
        double x = j - t, window = 0.5 + 0.5 * std::cos(M_PI * x / taps);
        sum += signal[Wrap(i + j)] * std::sin(M_PI * x) / (M_PI * x) * window;
      }
      peak = std::max(peak, std::abs(sum));
    }
  }
  return peak;
}

std::string EncodeWAV(const std::vector<std::int16_t>& samples) {
  std::string out;
  std::uint32_t dataSize = std::uint32_t(samples.size()) * 2;
  out.reserve(44 + dataSize);
  out += "RIFF";
  PutU32(out, 36 + dataSize);
  out += "WAVEfmt ";
  PutU32(out, 16);
  PutU16(out, 1);  // PCM
  PutU16(out, 1);  // mono
  PutU32(out, SongRate);
  PutU32(out, SongRate * 2);
  PutU16(out, 2);
  PutU16(out, 16);
  out += "data";
  PutU32(out, dataSize);
  for (std::int16_t s : samples) PutU16(out, std::uint16_t(s));
  return out;
}

}  // namespace

std::string MakeSong(const std::function<void(const char*)>& report) {
  TRandom random(1977);
  TBus drums(Frames), claps(Frames), hats(Frames), shaker(Frames), bass(Frames), pad(Frames), lead(Frames), arp(Frames);
  TBus bed(Frames), mix(Frames);
  const std::vector<double> table = PadTable();

  report("pad, bass, arpeggio and drums");
  for (int bar = 0; bar < Bars; ++bar) {
    double base = bar * 16.0;
    TPart part = Parts[bar];
    const TChord* first = Progression[bar][0];
    const TChord* second = Progression[bar][1];
    // Pad: one chord per half bar when the harmony moves, else one per bar;
    // fullest on the opening bar's held tonic and stronger in the full statement.
    double padLevel = part == TPart::Open ? 0.18 : (part == TPart::Full ? 0.105 : (part == TPart::Build ? 0.095 : 0.085));
    if (first == second) {
      for (double note : first->Pad) AddPadNote(pad, table, base, 16, note, padLevel, random);
    } else {
      for (double note : first->Pad) AddPadNote(pad, table, base, 8, note, padLevel, random);
      for (double note : second->Pad) AddPadNote(pad, table, base + 8, 8, note, padLevel, random);
    }
    for (int half = 2 * bar; half < 2 * bar + 2; ++half) {
      AddBassFigure(bass, half, part);
      AddArpFigure(arp, half, part);
    }
    AddDrums(drums, claps, hats, shaker, bar, part, random);
  }
  report("melody");
  // The melody throughout, softer in the break and where the build starts,
  // stronger on the downbeat and in the full statement; the countermelody
  // under the full statement and the end of the build, with the tune's echo.
  // A softer reed an octave down, as a concertina's lower reeds would sound,
  // gives the tune its body. In the full statement another doubles it an
  // octave up, easing off in its last bar; that reed is kept under 3 kHz, so
  // that it brightens the tune without a glassy top.
  TBus octave(Frames);
  for (const TNote& note : Melody) {
    TPart part = Parts[note.Bar - 1];
    double level = part == TPart::Open    ? 0.2
                   : part == TPart::Full  ? 0.185
                   : part == TPart::Build ? 0.165
                   : part == TPart::Groove ? 0.15
                                           : 0.135;
    std::vector<double> graces;
    for (const TOrnament& ornament : Ornaments)
      if (ornament.Bar == note.Bar && ornament.Step == note.Step) graces = ornament.Graces;
    double step = (note.Bar - 1) * 16.0 + note.Step;
    AddLeadNote(lead, step, note.Steps, note.Midi, level, graces);
    std::vector<double> lower = graces;
    for (double& grace : lower) grace -= 12;
    AddLeadNote(lead, step, note.Steps, note.Midi - 12, level * LowerReed, lower);
    if (part != TPart::Full) continue;
    for (double& grace : graces) grace += 12;
    AddLeadNote(octave, step, note.Steps, note.Midi + 12, level * (note.Bar == 5 ? 0.14 : 0.2), graces);
  }
  FilterRing(octave, LowPass(3000, 0.71));
  FilterRing(octave, LowPass(3000, 0.71));
  for (long long i = 0; i < Frames; ++i) lead[i] += octave[i];
  for (const TNote& note : Counter) AddCounterNote(lead, (note.Bar - 1) * 16.0 + note.Step, note.Steps, note.Midi, 0.12);

  report("filters, echoes, sea and wind");
  FilterRing(shaker, LowPass(14000, 0.71));
  // The hats' ticks softer above 8 kHz: the air comes from the wind.
  FilterRing(hats, HighShelf(8000, -4));
  // The pad leaves the bass the octaves under 200 Hz, is much less boxy around
  // 340 Hz, where its lowest notes would thicken the mix, and leaves room
  // around 2 kHz; the lead's own colour gives the presence around 3.5 kHz.
  SweepPad(pad);
  FilterRing(pad, HighPass(200, 0.7));
  FilterRing(pad, Peak(100, 1.0, -3));
  FilterRing(pad, Peak(340, 1.0, -4.5));
  FilterRing(pad, Peak(2000, 1.0, -3));
  // and 2.5 dB less of its chords between 500 and 900 Hz, so the reed sits clear.
  FilterRing(pad, Peak(700, 1.2, -2.5));
  // The reed's steady upper harmonics 2 dB softer between 3.5 and 5 kHz, where
  // held notes would stand out as a whistle above the band.
  FilterRing(lead, Peak(4200, 1.2, -2));
  // Pad, bass, arpeggio and the wind make room between 400 and 800 Hz, where
  // the tune sings.
  const TBiquad room = Peak(560, 0.8, -3.5);
  FilterRing(pad, room);
  FilterRing(bass, room);
  FilterRing(arp, room);
  // The voices that play in the full statement, the groove and the build, the shaker and the
  // cymbals 5 dB softer above 8 kHz, where together they would splash; the air
  // stays the wind's.
  const TBiquad splash = HighShelf(8000, -5);
  for (TBus* bus : {&drums, &claps, &shaker, &pad, &lead, &arp}) FilterRing(*bus, splash);
  // The claps' snap 2 dB forward, with the lead's formant the beat's presence.
  FilterRing(claps, Peak(3500, 1.0, 2));
  // The shaker 4 dB forward: with the lead's formant it carries the presence.
  for (long long i = 0; i < Frames; ++i)
    mix[i] = drums[i] + claps[i] + hats[i] + 1.6 * shaker[i] + bass[i] + pad[i] + lead[i] + arp[i];
  AddEcho(mix, lead, 3, 0.3, 0.45);  // a dotted eighth
  AddEcho(mix, arp, 3, 0.35, 0.4);
  AddEcho(mix, pad, 6, 0.15, 0.3);
  // Pad, lead, arpeggio and claps in a short, soft room, about 16 dB under
  // the whole; kick and bass stay dry, so the low end stays tight.
  TBus send(Frames);
  for (long long i = 0; i < Frames; ++i) send[i] = 0.5 * pad[i] + lead[i] + arp[i] + claps[i];
  // A gull calls far off twice over the break and once as the build starts,
  // as gulls glide after the ship: heard more through the room than
  // directly, and with less of its top, which the air takes on the way.
  TBus gulls(Frames);
  AddGull(gulls, 8 * 16 + 8, 2, 0.08);
  AddGull(gulls, 9 * 16 + 10, 3, 0.064);
  AddGull(gulls, 11 * 16 + 6, 3, 0.064);
  FilterRing(gulls, LowPass(5000, 0.71));
  for (long long i = 0; i < Frames; ++i) send[i] += 1.6 * gulls[i];
  const TBus wet = Reverb(send, 0.8, 0.35);
  for (long long i = 0; i < Frames; ++i) mix[i] += 0.2 * wet[i] + 0.2 * gulls[i];
  // The bed of sea and wind lies about 11 dB under the music.
  AddSea(bed, 0.075, random);
  AddWind(bed, 0.15, 0.035, random);
  FilterRing(bed, room);
  for (long long i = 0; i < Frames; ++i) mix[i] += bed[i];
  // 4.5 dB less of the octaves around 100 Hz, so that kick and bass no longer
  // lead the mix; a little less of the boxy octave around 350 Hz, where the
  // pad, the bass's overtones and the sea meet, 2.3 dB less around 1.6 kHz,
  // where the ear is most sensitive and the brighter lead would turn shrill,
  // and a gentle lift above 10 kHz.
  FilterRing(mix, Peak(100, 0.8, -3));
  FilterRing(mix, Peak(350, 0.9, -3));
  FilterRing(mix, Peak(1600, 1.0, -2.3));
  FilterRing(mix, HighShelf(10000, 4));
  // Nothing under 35 Hz, where the kick and the sea would only rumble, and
  // nothing of the noises above 14 kHz, which would sound as hiss.
  FilterRing(mix, HighPass(35, 0.71));
  FilterRing(mix, LowPass(14000, 0.54));
  FilterRing(mix, LowPass(14000, 1.31));

  report("loudness and peak");
  // Loudness -18 LUFS; the limiter then holds the few peaks of kick and bass
  // under the ceiling, and a last gain keeps the true peak under -1.5 dBTP
  // should the limiter's ramps leave any peak between the samples above it.
  double gain = std::pow(10.0, (-18 - Loudness(mix)) / 20);
  for (double& v : mix) v *= gain;
  Limit(mix, std::pow(10.0, -2.5 / 20));
  gain = std::min(1.0, std::pow(10.0, -1.55 / 20) / TruePeak(mix));
  std::vector<std::int16_t> samples(Frames);
  for (long long i = 0; i < Frames; ++i)
    samples[i] = std::int16_t(std::clamp(std::lround(mix[i] * gain * 32768.0), -32768L, 32767L));
  return EncodeWAV(samples);
}
