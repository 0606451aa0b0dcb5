#include "sampler.hpp"

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

constexpr int MelodicChannel = 0;
constexpr int DrumChannel = 9;
// How often a moving dynamic updates the channel's expression, in frames (10 ms).
constexpr std::size_t ExpressionStep = 441;
// Notes at least this long (seconds) are shaped by a player's swell and vibrato.
constexpr double HeldNote = 0.8;

struct TEvent {
  std::size_t Frame;
  int Kind;  // 0 expression, 1 note off, 2 note on: at one frame, offs go before ons
  int Key, Value;
  int Bend = 8192;  // the channel's pitch bend (the middle: none); -1 leaves it as it is
};

// A bend of `cents` at the General MIDI bend range of two semitones.
int Bend(double cents) { return std::clamp(int(std::lround(8192 + cents / 200 * 8192)), 0, 16383); }

// A number in [-1, 1) from a note's place, the same on every build: the player's
// small unevenness in time and touch.
double Scatter(const TNote& note, std::uint32_t salt) {
  std::uint64_t h = std::uint64_t(note.Key) * 0x9E3779B97F4A7C15ull ^ std::uint64_t(note.Start * 64 + 7) * 0xC2B2AE3D27D4EB4Full;
  h ^= salt * 0x165667B19E3779F9ull;
  h ^= h >> 29, h *= 0xBF58476D1CE4E5B9ull, h ^= h >> 32;
  return double(h >> 11) / double(1ull << 52) - 1.0;
}

// Velocity and expression share a level: the velocity picks the sample layer and the
// attack, the expression carries the swell of a held note. Under pp the expression
// falls on to nothing, so that a held chord can die away (niente).
int Velocity(double level) { return std::clamp(int(std::lround(28 + 92 * level)), 1, 127); }
int Expression(double level) {
  double fade = std::clamp(level / 0.2, 0.0, 1.0);
  return std::clamp(int(std::lround(127 * (0.55 + 0.45 * level) * fade)), 0, 127);
}

// Cents that tune `key` where the preset's sample of it is out of tune.
double TuningOf(const TInstrument& player, int key) {
  auto tuned = player.Tuning.find(key);
  return tuned == player.Tuning.end() ? 0 : tuned->second;
}

struct TPlayed {
  double On, Off;
  int Key, Velocity;
};

// How a player shapes a long note `held` seconds into it: it grows into its middle and
// eases off (the level in dB rises to `Swell` at two fifths of the note and falls to half
// of it below at its end), and the vibrato comes in a moment after the attack, slowly
// widening. Returns the level's change in dB and the pitch's in cents.
std::pair<double, double> HeldNoteShape(const TInstrument& player, int instrument, const TPlayed& note, double held) {
  double part = held / (note.Off - note.On);
  double decibels = part < 0.4 ? player.Swell * std::sin(part / 0.4 * M_PI / 2)
                               : player.Swell * (1.5 * std::cos((part - 0.4) / 0.6 * M_PI / 2) - 0.5);
  double width = std::clamp((held - 0.2) / 0.5, 0.0, 1.0);
  double rate = 5.2 + 0.3 * Scatter(TNote{instrument, note.Key, note.On, 0, 0}, 3);
  return {decibels, player.Vibrato * width * std::sin(2 * M_PI * rate * std::max(0.0, held - 0.2))};
}

std::vector<TEvent> Events(const TScore& score, int instrument, std::size_t frames) {
  const TInstrument& player = score.Instruments[std::size_t(instrument)];
  std::vector<TNote> notes;
  for (const TNote& n : score.Notes)
    if (n.Instrument == instrument) notes.push_back(n);
  std::sort(notes.begin(), notes.end(), [](const TNote& a, const TNote& b) {
    return a.Start != b.Start ? a.Start < b.Start : a.Key < b.Key;
  });
  std::vector<TEvent> events;
  auto frameAt = [&](double seconds) {
    return std::min(frames - 1, std::size_t(std::max(0.0, seconds) * SongRate));
  };
  std::vector<TPlayed> played;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const TNote& note = notes[i];
    // A chord is rolled from the bottom: each note a little after the one under it.
    int below = 0;
    for (std::size_t j = i; j-- > 0 && notes[j].Start == note.Start;) ++below;
    double on = score.SecondsAt(note.Start) + player.Spread * Scatter(note, 1) + player.Roll * below;
    double off = score.SecondsAt(note.Start + note.Length) + player.Overlap;
    double level = score.LevelAt(instrument, note.Start) + note.Accent + 0.04 * Scatter(note, 2);
    played.push_back({on, std::max(off, on + 0.03), note.Key, Velocity(level)});
  }
  // A note held into the next one of the same key lets go just before it: an off
  // after the next on would silence the new note.
  std::sort(played.begin(), played.end(), [](const TPlayed& a, const TPlayed& b) { return a.On < b.On; });
  for (std::size_t i = 0; i < played.size(); ++i) {
    for (std::size_t j = i + 1; j < played.size(); ++j)
      if (played[j].Key == played[i].Key) {
        played[i].Off = std::min(played[i].Off, played[j].On - 0.004);
        break;
      }
    // Some of the SoundFont's samples are out of tune in a few keys; the bend tunes each
    // such note (the lines that need it play one note at a time).
    events.push_back({frameAt(played[i].On), 2, played[i].Key, played[i].Velocity,
                      Bend(TuningOf(player, played[i].Key))});
    events.push_back({frameAt(played[i].Off), 1, played[i].Key, 0});
  }
  bool shaped = player.Vibrato > 0 || player.Swell != 0;
  std::size_t sounding = 0;  // the latest note begun, in a line that plays one at a time
  for (std::size_t frame = 0; frame < frames; frame += ExpressionStep) {
    double eighths = 0;
    // The position in eighths at this frame, by bisection of the tempo map.
    double low = 0, high = 4096, seconds = double(frame) / SongRate;
    for (int k = 0; k < 40; ++k) {
      eighths = (low + high) / 2;
      (score.SecondsAt(eighths) < seconds ? low : high) = eighths;
    }
    int expression = Expression(score.LevelAt(instrument, eighths));
    if (!shaped || played.empty()) {
      events.push_back({frame, 0, 0, expression, -1});
      continue;
    }
    while (sounding + 1 < played.size() && played[sounding + 1].On <= seconds) ++sounding;
    const TPlayed& note = played[sounding];
    double cents = TuningOf(player, note.Key), held = seconds - note.On;
    if (held >= 0 && seconds < note.Off && note.Off - note.On >= HeldNote) {
      auto [decibels, vibrato] = HeldNoteShape(player, instrument, note, held);
      expression = std::clamp(int(std::lround(expression * std::pow(10.0, decibels / 20))), 0, 127);
      cents += vibrato;
    }
    events.push_back({frame, 0, 0, expression, Bend(cents)});
  }
  std::stable_sort(events.begin(), events.end(), [](const TEvent& a, const TEvent& b) {
    return a.Frame != b.Frame ? a.Frame < b.Frame : a.Kind < b.Kind;
  });
  return events;
}

}  // namespace

std::vector<TSignal> PlayInstruments(const TScore& score, const std::string& soundFont, std::size_t frames,
                                     const std::function<void(const std::string&)>& report) {
  fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
  fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
  fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
  std::unique_ptr<fluid_settings_t, void (*)(fluid_settings_t*)> settings(new_fluid_settings(), delete_fluid_settings);
  // The room is the mix's own; the synthesizer plays dry, on one thread, so that the
  // song is the same on every build.
  fluid_settings_setnum(settings.get(), "synth.sample-rate", SongRate);
  fluid_settings_setint(settings.get(), "synth.reverb.active", 0);
  fluid_settings_setint(settings.get(), "synth.chorus.active", 0);
  fluid_settings_setint(settings.get(), "synth.polyphony", 512);
  fluid_settings_setint(settings.get(), "synth.cpu-cores", 1);
  fluid_settings_setnum(settings.get(), "synth.gain", 0.5);
  std::unique_ptr<fluid_synth_t, void (*)(fluid_synth_t*)> synth(new_fluid_synth(settings.get()), delete_fluid_synth);
  if (!synth) throw std::runtime_error("the sampler cannot be created");
  int font = fluid_synth_sfload(synth.get(), soundFont.c_str(), 0);
  if (font == FLUID_FAILED) throw std::runtime_error("the SoundFont " + soundFont + " cannot be loaded");

  std::vector<TSignal> signals;
  std::vector<float> left(ExpressionStep), right(ExpressionStep);
  for (std::size_t i = 0; i < score.Instruments.size(); ++i) {
    const TInstrument& player = score.Instruments[i];
    report("playing the " + player.Name);
    fluid_synth_system_reset(synth.get());
    int channel = player.Drums ? DrumChannel : MelodicChannel;
    if (fluid_synth_program_select(synth.get(), channel, font, player.Bank, player.Program) != FLUID_OK)
      throw std::runtime_error("the SoundFont has no preset " + std::to_string(player.Bank) + ":" +
                               std::to_string(player.Program) + " for the " + player.Name);
    std::vector<TEvent> events = Events(score, int(i), frames);
    TSignal signal(frames);
    std::size_t frame = 0, next = 0;
    while (frame < frames) {
      for (; next < events.size() && events[next].Frame <= frame; ++next) {
        const TEvent& e = events[next];
        if (e.Kind == 2) {
          fluid_synth_pitch_bend(synth.get(), channel, e.Bend);
          fluid_synth_noteon(synth.get(), channel, e.Key, e.Value);
        }
        else if (e.Kind == 1) fluid_synth_noteoff(synth.get(), channel, e.Key);
        else {
          fluid_synth_cc(synth.get(), channel, 11, e.Value);
          if (e.Bend >= 0) fluid_synth_pitch_bend(synth.get(), channel, e.Bend);
        }
      }
      std::size_t until = next < events.size() ? events[next].Frame : frames;
      std::size_t count = std::min({until - frame, frames - frame, ExpressionStep});
      if (count == 0) count = 1;
      fluid_synth_write_float(synth.get(), int(count), left.data(), 0, 1, right.data(), 0, 1);
      for (std::size_t k = 0; k < count; ++k) signal[frame + k] = 0.5 * (double(left[k]) + double(right[k]));
      frame += count;
    }
    signals.push_back(std::move(signal));
  }
  return signals;
}
