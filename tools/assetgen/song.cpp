// A sixteen-bar loop in D major at about 101.7 beats per minute: pad chords, a
// bass line, an FM lead with an echo, a plucked arpeggio, kick, clap and hats,
// and a soft swell of surf. Every sound is added around a ring of exactly
// SongFrames frames, so tails and echoes that run past the end continue at the
// beginning and the loop has no seam.
#include "song.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// One period of a soft saw: twelve harmonics falling off faster than a saw's.
std::vector<double> PadTable() {
  std::vector<double> table(4096);
  for (std::size_t i = 0; i < table.size(); ++i) {
    double phase = 2 * M_PI * double(i) / double(table.size());
    for (int k = 1; k <= 12; ++k) table[i] += std::sin(k * phase) / std::pow(k, 1.45);
  }
  return table;
}

double Lookup(const std::vector<double>& table, double phase) {
  double position = (phase - std::floor(phase)) * double(table.size());
  std::size_t i = std::size_t(position) % table.size();
  double f = position - std::floor(position);
  return table[i] + (table[(i + 1) % table.size()] - table[i]) * f;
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
    double index = 1.1 * std::exp(-t / 0.35) + 0.45;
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
    double index = 2.2 * std::exp(-t / 0.06);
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

// Three quick noise bursts through a band-pass, then a short tail, over a low thud.
void AddClap(TBus& bus, double step, double level, TRandom& random) {
  long long start = StepFrame(step), length = std::llround(0.5 * Rate);
  // A band-pass biquad at 1.4 kHz.
  double w = 2 * M_PI * 1400 / Rate, alpha = std::sin(w) / (2 * 0.9);
  double b0 = alpha, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * std::cos(w), a2 = 1 - alpha;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (long long i = 0; i < length; ++i) {
    double t = i / Rate;
    double x = random.Uniform() * 2 - 1;
    double y = (b0 * x + b2 * x2 - a1 * y1 - a2 * y2) / a0;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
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

// The bass figure of half a bar: step, interval above the root, length.
struct TBassStep {
  double Step, Interval, Steps;
};
const TBassStep FirstHalf[] = {{0, 0, 5}, {6, 0, 2}};
const TBassStep SecondHalf[] = {{8, 7, 4}, {12, 12, 2}, {14, 7, 2}};
const TBassStep SecondHalfChange[] = {{8, 0, 4}, {12, 12, 2}, {14, 7, 2}};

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
  TBus drums(Frames), bass(Frames), pad(Frames), lead(Frames), arp(Frames), mix(Frames);
  const std::vector<double> table = PadTable();

  for (int bar = 0; bar < 16; ++bar) {
    double base = bar * 16.0;
    const TChord* first = Progression[bar][0];
    const TChord* second = Progression[bar][1];
    // Pad: one chord per half bar when the harmony moves, else one per bar.
    if (first == second) {
      for (double note : first->Pad) AddPadNote(pad, table, base, 16, note, 0.085, random);
    } else {
      for (double note : first->Pad) AddPadNote(pad, table, base, 8, note, 0.085, random);
      for (double note : second->Pad) AddPadNote(pad, table, base + 8, 8, note, 0.085, random);
    }
    for (const TBassStep& b : FirstHalf) AddBassNote(bass, base + b.Step, b.Steps, first->Bass + b.Interval, 0.30);
    for (const TBassStep& b : (first == second ? SecondHalf : SecondHalfChange))
      AddBassNote(bass, base + b.Step, b.Steps, second->Bass + b.Interval, 0.30);
    // Arpeggio in eighths over the pad's voicing, an octave up.
    const int order[8] = {0, 1, 2, 3, 2, 1, 3, 2};
    for (int e = 0; e < 8; ++e) {
      const TChord* chord = e < 4 ? first : second;
      AddPluck(arp, base + e * 2, chord->Pad[order[e]] + 12, e % 2 ? 0.075 : 0.1);
    }
    // Drums: kick on one and three, clap on two and four, hats on the eighths.
    AddKick(drums, base, 0.56, random);
    AddKick(drums, base + 8, 0.5, random);
    if (bar % 4 == 3) AddKick(drums, base + 14, 0.35, random);
    AddClap(drums, base + 4, 0.26, random);
    AddClap(drums, base + 12, 0.26, random);
    for (int e = 0; e < 8; ++e) AddHat(drums, base + e * 2, 0.028, e % 2 ? 0.085 : 0.05, random);
    if (bar % 2 == 1) AddHat(drums, base + 14, 0.16, 0.05, random);
    if (bar >= 8)
      for (int s = 1; s < 16; s += 2) AddHat(drums, base + s, 0.015, 0.025, random);
    if (bar == 15)
      for (int s = 13; s < 16; ++s) AddClap(drums, base + s, 0.08 + 0.04 * (s - 13), random);
  }
  for (const TNote& note : Melody) AddLeadNote(lead, (note.Bar - 1) * 16.0 + note.Step, note.Steps, note.Midi, 0.24);

  for (long long i = 0; i < Frames; ++i) mix[i] = drums[i] + bass[i] + pad[i] + lead[i] + arp[i];
  AddEcho(mix, lead, 3, 0.32, 0.45);  // a dotted eighth
  AddEcho(mix, arp, 3, 0.35, 0.4);
  AddEcho(mix, pad, 6, 0.15, 0.3);
  AddSurf(mix, 0.10, random);

  // Normalise the peak to just under -1 dBFS.
  double peak = 0;
  for (double s : mix) peak = std::max(peak, std::abs(s));
  double gain = 32767.0 * std::pow(10.0, -1.05 / 20) / peak;
  std::vector<std::int16_t> samples(Frames);
  for (long long i = 0; i < Frames; ++i) samples[i] = std::int16_t(std::lround(mix[i] * gain));
  return EncodeWAV(samples);
}
