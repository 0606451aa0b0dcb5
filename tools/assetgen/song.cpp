// A sixteen-bar loop in D major at about 101.7 beats per minute: pad chords, a
// bass line, an FM lead with an echo, a plucked arpeggio, kick, clap, hats and a
// shaker, and a soft swell of surf. The bars have a shape: two bars without
// drums open it, a groove follows, a breakdown without drums where the pad's
// filter opens, a build, and a full last phrase. Every sound is added around a
// ring of exactly SongFrames frames, so tails, echoes and filters that run past
// the end continue at the beginning and the loop has no seam. The mix is set to
// a loudness of -18 LUFS with its true peak under -1.5 dBTP.
#include "song.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "noise.hpp"

namespace {

constexpr long long Frames = SongFrames;
constexpr double Rate = SongRate;
constexpr double StepFrames = double(Frames) / 256;  // one sixteenth note; 16 bars of 16
constexpr double StepSeconds = StepFrames / Rate;

using TBus = std::vector<double>;

long long Wrap(long long frame) {
  frame %= Frames;
  return frame < 0 ? frame + Frames : frame;
}

double Frequency(double midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12); }

long long StepFrame(double step) { return std::llround(step * StepFrames); }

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
  double held = steps * StepSeconds, f = Frequency(midi);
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
  double held = steps * StepSeconds - 0.03, f = Frequency(midi);
  long long start = StepFrame(step), length = std::llround(envelope.Length(held) * Rate);
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate, p = 2 * M_PI * f * t;
    double tone = std::sin(p) + 0.35 * std::sin(2 * p) + 0.12 * std::sin(3 * p) * std::exp(-t / 0.15);
    bus[Wrap(start + i)] += level * envelope.At(t, held) * std::tanh(1.4 * tone) / 1.2;
  }
}

// Vibrato sets in gently after the attack.
double VibratoDepth(double t) {
  double x = std::clamp((t - 0.15) / 0.35, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}

// An FM voice like a soft electric piano with a flute's vibrato.
void AddLeadNote(TBus& bus, double step, double steps, double midi, double level) {
  const TEnvelope envelope{0.018, 0.35, 0.65, 0.28};
  double held = steps * StepSeconds - 0.02, f = Frequency(midi);
  long long start = StepFrame(step), length = std::llround(envelope.Length(held) * Rate);
  double phase = 0;
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    double vibrato = 1 + 0.0045 * std::sin(2 * M_PI * 5.1 * t) * VibratoDepth(t);
    phase += f * vibrato / Rate;
    double index = 2.0 * std::exp(-t / 0.3) + 0.85;
    double carrier = std::sin(2 * M_PI * phase + index * std::sin(2 * M_PI * phase));
    double air = 0.18 * std::sin(4 * M_PI * phase);
    bus[Wrap(start + i)] += level * envelope.At(t, held) * (carrier + air);
  }
}

void AddPluck(TBus& bus, double step, double midi, double level) {
  const double decay = 0.28;
  double f = Frequency(midi);
  long long start = StepFrame(step), length = std::llround(decay * 7 * Rate);
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate, p = 2 * M_PI * f * t;
    double amplitude = std::min(1.0, t / 0.003) * std::exp(-t / decay) * std::max(0.0, 1 - t / (decay * 7));
    double index = 3.2 * std::exp(-t / 0.07);
    bus[Wrap(start + i)] += level * amplitude * std::sin(p + index * std::sin(2 * p));
  }
}

void AddKick(TBus& bus, double step, double level, TRandom& random) {
  long long start = StepFrame(step), length = std::llround(0.7 * Rate);
  double phase = 0;
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    phase += (46 + 125 * std::exp(-t / 0.032)) / Rate;
    double amplitude = std::min(1.0, t / 0.0015) * std::exp(-t / 0.26) * (1 - t / 0.7);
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

void AddHat(TBus& bus, double step, double decay, double level, TRandom& random) {
  long long start = StepFrame(step), length = std::llround(decay * 7 * Rate);
  double previous = 0, high1 = 0, high2 = 0, previous1 = 0;
  const double keep = 0.55;  // two one-pole high-passes, near 7 kHz
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    double x = random.Uniform() * 2 - 1;
    high1 = keep * (high1 + x - previous);
    previous = x;
    high2 = keep * (high2 + high1 - previous1);
    previous1 = high1;
    double amplitude = std::min(1.0, t / 0.0005) * std::exp(-t / decay) * std::max(0.0, 1 - t / (decay * 7));
    bus[Wrap(start + i)] += level * amplitude * high2;
  }
}

// A shaker: a short hiss of noise band-passed around 8 kHz.
void AddShaker(TBus& bus, double step, double level, TRandom& random) {
  long long start = StepFrame(step), length = std::llround(0.15 * Rate);
  TBiquad first = BandPass(6800, 0.9), second = BandPass(9000, 0.9);
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    double amplitude = std::min(1.0, t / 0.008) * std::exp(-t / 0.03) * (1 - t / 0.15);
    bus[Wrap(start + i)] += level * amplitude * second.Run(first.Run(random.Uniform() * 2 - 1));
  }
}

// Surf: low-passed noise that swells and ebbs twice in four bars. The filter
// runs twice around the ring so that its state at the seam is the settled one.
void AddSurf(TBus& bus, double level, TRandom& random) {
  std::vector<double> noise(Frames);
  for (double& n : noise) n = random.Uniform() * 2 - 1;
  std::vector<double> filtered(Frames);
  double a = 0, b = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (long long i = 0; i < Frames; ++i) {
      a += 0.035 * (noise[i] - a);
      b += 0.035 * (a - b);
      filtered[i] = b;
    }
  for (long long i = 0; i < Frames; ++i) {
    double swell = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) * 8 / double(Frames));
    bus[i] += level * filtered[i] * (0.25 + swell * swell);
  }
}

// A feedback echo of the bus onto itself, around the ring.
void AddEcho(TBus& into, const TBus& from, double delaySteps, double send, double feedback) {
  long long delay = StepFrame(delaySteps);
  double gain = send;
  for (int repeat = 1; repeat <= 10; ++repeat, gain *= feedback)
    for (long long i = 0; i < Frames; ++i) into[i] += gain * from[Wrap(i - repeat * delay)];
}

struct TChord {
  double Bass;           // the bass note
  double Pad[4];         // the pad's voicing
};

const TChord D = {38, {54, 57, 61, 64}}, Bm = {35, {54, 57, 59, 62}}, G = {43, {55, 59, 62, 66}},
             A = {45, {52, 57, 61, 64}}, FsM = {42, {52, 57, 61, 66}}, Em = {40, {55, 59, 62, 64}};

// Two chords per bar: first and second half.
const TChord* const Progression[16][2] = {
    {&D, &D},   {&Bm, &Bm}, {&G, &G}, {&A, &A}, {&D, &D},   {&FsM, &FsM}, {&G, &G}, {&A, &A},
    {&Bm, &Bm}, {&G, &G},   {&Em, &Em}, {&A, &A}, {&G, &G}, {&A, &A},     {&Bm, &Bm}, {&Em, &A}};

struct TNote {
  int Bar;  // 1 to 16
  double Step, Midi, Steps;
};

const TNote Melody[] = {
    {1, 0, 78, 6},   {1, 6, 81, 2},   {1, 8, 85, 8},                                     // F# A C#
    {2, 0, 83, 4},   {2, 4, 81, 4},   {2, 8, 78, 8},                                     // B A F#
    {3, 0, 83, 6},   {3, 6, 81, 2},   {3, 8, 78, 4},   {3, 12, 74, 4},                   // B A F# D
    {4, 0, 76, 10},  {4, 12, 69, 2},  {4, 14, 74, 2},                                    // E A D
    {5, 0, 78, 6},   {5, 6, 81, 2},   {5, 8, 86, 6},   {5, 14, 85, 2},                   // F# A D C#
    {6, 0, 81, 4},   {6, 4, 85, 4},   {6, 8, 83, 4},   {6, 12, 81, 4},                   // A C# B A
    {7, 0, 83, 6},   {7, 6, 81, 2},   {7, 8, 78, 4},   {7, 12, 79, 2},  {7, 14, 81, 2},  // B A F# G A
    {8, 0, 76, 10},  {8, 12, 78, 2},  {8, 14, 81, 2},                                    // E F# A
    {9, 0, 83, 8},   {9, 8, 86, 4},   {9, 12, 85, 4},                                    // B D C#
    {10, 0, 83, 4},  {10, 4, 81, 4},  {10, 8, 78, 8},                                    // B A F#
    {11, 0, 79, 6},  {11, 6, 78, 2},  {11, 8, 76, 4},  {11, 12, 74, 4},                  // G F# E D
    {12, 0, 76, 8},  {12, 8, 69, 4},  {12, 12, 73, 4},                                   // E A C#
    {13, 0, 74, 2},  {13, 2, 76, 2},  {13, 4, 78, 4},  {13, 8, 83, 8},                   // D E F# B
    {14, 0, 81, 6},  {14, 6, 79, 2},  {14, 8, 78, 4},  {14, 12, 76, 4},                  // A G F# E
    {15, 0, 78, 10}, {15, 12, 76, 2}, {15, 14, 74, 2},                                   // F# E D
    {16, 0, 76, 6},  {16, 8, 73, 4},  {16, 12, 76, 4},                                   // E C# E
};

// What each bar plays: two bars without drums, six of groove, a breakdown of
// two bars without drums, two that build up again, and the full last phrase.
enum class TPart { Intro, Groove, Breakdown, Build, Full };
const TPart Parts[16] = {TPart::Intro,     TPart::Intro,     TPart::Groove, TPart::Groove, TPart::Groove, TPart::Groove,
                         TPart::Groove,    TPart::Groove,    TPart::Breakdown, TPart::Breakdown, TPart::Build,
                         TPart::Build,     TPart::Full,      TPart::Full,   TPart::Full,   TPart::Full};

// The chord of a half bar, counted around the loop.
const TChord& ChordAt(int half) {
  half = ((half % 32) + 32) % 32;
  return *Progression[half / 2][half % 2];
}

// The bass of one half bar. In the groove: root, octave, fifth and a note that
// leads to the next chord's root (a semitone under it, or the octave when the
// chord stays); long roots in the quiet bars.
void AddBassFigure(TBus& bass, int half, TPart part) {
  const TChord& chord = ChordAt(half);
  double step = half * 8.0, root = chord.Bass, next = ChordAt(half + 1).Bass;
  if (part == TPart::Intro || part == TPart::Breakdown) {
    if (half % 2 == 0) AddBassNote(bass, step, ChordAt(half + 1).Bass == root ? 16 : 8, root, 0.26);
    else if (ChordAt(half - 1).Bass != root) AddBassNote(bass, step, 8, root, 0.26);
    return;
  }
  double lead = next == root ? root + 12 : next - 1;
  AddBassNote(bass, step, 3, root, 0.30);
  AddBassNote(bass, step + 3, 1, root + 12, 0.22);
  AddBassNote(bass, step + 4, 2, root + 7, 0.27);
  AddBassNote(bass, step + 6, 2, part == TPart::Full || half % 2 == 1 ? lead : root, 0.25);
}

// The arpeggio of one half bar over the pad's voicing an octave up: eighths in
// the groove, sixteenths in the build and the last phrase, slow high notes in
// the quiet bars.
void AddArpFigure(TBus& arp, int half, TPart part) {
  const TChord& chord = ChordAt(half);
  double step = half * 8.0;
  if (part == TPart::Intro || part == TPart::Breakdown) {
    const int order[2] = {3, 1};
    for (int q = 0; q < 2; ++q) AddPluck(arp, step + 4 * q, chord.Pad[order[q]] + 24, 0.05);
    return;
  }
  if (part == TPart::Groove) {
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

void AddDrums(TBus& drums, TBus& shaker, int bar, TPart part, TRandom& random) {
  double base = bar * 16.0;
  if (part == TPart::Intro) {
    if (bar == 1)
      for (int s = 8; s < 16; ++s) AddShaker(shaker, base + s, 0.03 + 0.02 * (s - 8), random);
    return;
  }
  if (part == TPart::Breakdown) {
    if (bar == 9)
      for (int q = 0; q < 4; ++q) AddKick(drums, base + 12 + q, 0.12 + 0.08 * q, random);
    return;
  }
  bool full = part == TPart::Full;
  if (part == TPart::Build) {
    for (int q = 0; q < 4; ++q) AddKick(drums, base + 4 * q, bar == 10 ? 0.38 : 0.46, random);
    if (bar == 11) {
      AddClap(drums, base + 4, 0.2, random);
      AddClap(drums, base + 12, 0.2, random);
      for (int s = 0; s < 16; ++s) AddHat(drums, base + s, 0.02, s % 2 ? 0.045 : 0.03, random);
      for (int s = 12; s < 16; ++s) AddClap(drums, base + s, 0.06 + 0.035 * (s - 12), random);
    } else {
      for (int e = 0; e < 8; ++e) AddHat(drums, base + 2 * e, 0.022, 0.04, random);
    }
    for (int s = 0; s < 16; ++s) AddShaker(shaker, base + s, s % 4 == 2 ? 0.42 : 0.24, random);
    return;
  }
  // Groove and the full last phrase: kick on one and three, clap on two and
  // four, hats on the eighths, the shaker on every sixteenth.
  AddKick(drums, base, 0.52, random);
  AddKick(drums, base + 8, 0.46, random);
  if (bar % 4 == 3 || full) AddKick(drums, base + 14, 0.3, random);
  AddClap(drums, base + 4, 0.24, random);
  AddClap(drums, base + 12, 0.24, random);
  for (int e = 0; e < 8; ++e) AddHat(drums, base + e * 2, 0.03, e % 2 ? 0.15 : 0.09, random);
  if (bar % 2 == 1) AddHat(drums, base + 14, 0.16, 0.05, random);
  if (full)
    for (int s = 1; s < 16; s += 2) AddHat(drums, base + s, 0.015, 0.028, random);
  for (int s = 0; s < 16; ++s) AddShaker(shaker, base + s, s % 4 == 2 ? 0.42 : (s % 2 ? 0.19 : 0.27), random);
  if (bar == 15)
    for (int s = 13; s < 16; ++s) AddClap(drums, base + s, 0.08 + 0.04 * (s - 13), random);
}

// The pad's low-pass: closed at the start and opening through the intro, open
// in the groove, closing for the breakdown and opening wide again to the last
// phrase, then closing over the last half bar into the start of the loop.
void SweepPad(TBus& pad) {
  struct TKey {
    double Bar, Hertz;
  };
  const TKey keys[] = {{0, 700},   {2, 3500},    {8, 6000},   {8.5, 1100}, {10, 2400},
                       {12, 9000}, {15.5, 12000}, {16, 700}};
  auto cutoff = [&](double bar) {
    std::size_t k = 1;
    while (k + 1 < std::size(keys) && bar > keys[k].Bar) ++k;
    double t = std::clamp((bar - keys[k - 1].Bar) / (keys[k].Bar - keys[k - 1].Bar), 0.0, 1.0);
    return keys[k - 1].Hertz * std::pow(keys[k].Hertz / keys[k - 1].Hertz, t);
  };
  // A state-variable filter of the topology-preserving kind, which stays well
  // behaved while its cutoff moves; twice around the ring, like FilterRing.
  const double damping = 1 / 0.9;
  double s1 = 0, s2 = 0, g = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (long long i = 0; i < Frames; ++i) {
      if (i % 32 == 0) g = std::tan(M_PI * cutoff(16.0 * double(i) / double(Frames)) / Rate);
      double a1 = 1 / (1 + g * (g + damping)), a2 = g * a1, a3 = g * a2;
      double v3 = pad[i] - s2, v1 = a1 * s1 + a2 * v3, v2 = s2 + a2 * s1 + a3 * v3;
      s1 = 2 * v1 - s1;
      s2 = 2 * v2 - s2;
      if (pass == 1) pad[i] = v2;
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
  auto put16 = [&](std::uint32_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  std::uint32_t dataSize = std::uint32_t(samples.size()) * 2;
  out.reserve(44 + dataSize);
  out += "RIFF";
  put32(36 + dataSize);
  out += "WAVEfmt ";
  put32(16);
  put16(1);  // PCM
  put16(1);  // mono
  put32(SongRate);
  put32(SongRate * 2);
  put16(2);
  put16(16);
  out += "data";
  put32(dataSize);
  for (std::int16_t s : samples) put16(std::uint16_t(s));
  return out;
}

}  // namespace

std::string MakeSong() {
  TRandom random(1977);
  TBus drums(Frames), shaker(Frames), bass(Frames), pad(Frames), lead(Frames), arp(Frames), mix(Frames);
  const std::vector<double> table = PadTable();

  for (int bar = 0; bar < 16; ++bar) {
    double base = bar * 16.0;
    TPart part = Parts[bar];
    const TChord* first = Progression[bar][0];
    const TChord* second = Progression[bar][1];
    // Pad: one chord per half bar when the harmony moves, else one per bar;
    // it carries the quiet bars a little louder.
    double padLevel = part == TPart::Intro || part == TPart::Breakdown ? 0.07 : (part == TPart::Full ? 0.095 : 0.085);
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
    AddDrums(drums, shaker, bar, part, random);
  }
  // The melody throughout, softer in the quiet bars and doubled an octave down
  // in the last phrase.
  for (const TNote& note : Melody) {
    TPart part = Parts[note.Bar - 1];
    double step = (note.Bar - 1) * 16.0 + note.Step;
    double level = part == TPart::Intro || part == TPart::Breakdown ? 0.15 : (part == TPart::Full ? 0.26 : 0.23);
    AddLeadNote(lead, step, note.Steps, note.Midi, level);
    if (part == TPart::Full) AddLeadNote(lead, step, note.Steps, note.Midi - 12, 0.09);
  }

  // The noise of the drums ends at about 16 kHz, as a recording's would.
  FilterRing(drums, LowPass(16000, 0.54));
  FilterRing(drums, LowPass(16000, 1.31));
  FilterRing(shaker, LowPass(14000, 0.71));
  SweepPad(pad);
  for (long long i = 0; i < Frames; ++i) mix[i] = drums[i] + shaker[i] + bass[i] + pad[i] + lead[i] + arp[i];
  AddEcho(mix, lead, 3, 0.32, 0.45);  // a dotted eighth
  AddEcho(mix, arp, 3, 0.35, 0.4);
  AddEcho(mix, pad, 6, 0.15, 0.3);
  AddSurf(mix, 0.10, random);

  // Loudness -18 LUFS, unless that would put the true peak above -1.5 dBTP.
  double gain = std::pow(10.0, (-18 - Loudness(mix)) / 20);
  gain = std::min(gain, std::pow(10.0, -1.55 / 20) / TruePeak(mix));
  std::vector<std::int16_t> samples(Frames);
  for (long long i = 0; i < Frames; ++i)
    samples[i] = std::int16_t(std::clamp(std::lround(mix[i] * gain * 32768.0), -32768L, 32767L));
  return EncodeWAV(samples);
}
