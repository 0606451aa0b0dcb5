// The song's score as the song tool reads it: the notes, ties, bars, dynamics and
// tempo a person writes, and the mistakes it refuses with the line they are on; and
// the sampler playing a held note as a player shapes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "sampler.hpp"
#include "score.hpp"

namespace {

const std::string Head = "meter 6\ntempo 1 120\nlength 10\ninstrument harp bank 0 program 46\n";

TEST(Score, ReadsNotesChordsRestsAndCarriedLengths) {
  TScore score = ReadScore(Head + "harp 2: C4/2 E4 G4+C5/1 r/1 | F#4/6 |\n");
  ASSERT_EQ(score.Notes.size(), 5u);
  // In the order written, chords bottom up.
  EXPECT_EQ(score.Notes[0].Key, 60);
  EXPECT_EQ(score.Notes[1].Key, 64);
  EXPECT_DOUBLE_EQ(score.Notes[1].Length, 2);  // carried over from C4/2
  EXPECT_EQ(score.Notes[2].Key, 67);
  EXPECT_EQ(score.Notes[3].Key, 72);
  EXPECT_DOUBLE_EQ(score.Notes[3].Start, 10);
  EXPECT_EQ(score.Notes[4].Key, 66);  // F#4, not cut off as a comment
  EXPECT_DOUBLE_EQ(score.Notes[4].Start, 12);
}

TEST(Score, TiesJoinNotesOfOnePitchAcrossTheBar) {
  TScore score = ReadScore(Head + "harp 1: D5/6~ | D5/3 A4/3 |\n");
  ASSERT_EQ(score.Notes.size(), 2u);
  EXPECT_EQ(score.Notes[0].Key, 74);
  EXPECT_DOUBLE_EQ(score.Notes[0].Length, 9);
  EXPECT_EQ(score.Notes[1].Key, 69);
}

TEST(Score, TempoStepsAndRampsGiveTheSecondsOfEachPlace) {
  TScore steady = ReadScore(Head);
  EXPECT_DOUBLE_EQ(steady.SecondsAt(6), 3.0);  // a bar of six eighths at 120 a minute
  TScore slowing = ReadScore(Head + "tempo 2 120 ramp\ntempo 3 60\n");
  // From 120 to 60 eighths a minute over six eighths: 60 / slope * ln(60 / 120).
  EXPECT_NEAR(slowing.SecondsAt(12) - slowing.SecondsAt(6), 60.0 / -10.0 * std::log(0.5), 1e-9);
  EXPECT_DOUBLE_EQ(slowing.SecondsAt(18) - slowing.SecondsAt(12), 6.0);
}

TEST(Score, DynamicsMoveLinearlyBetweenTheirPoints) {
  TScore score = ReadScore(Head + "harp dynamics: 1 p, 2 0.72, 3.3 pp\n");
  EXPECT_DOUBLE_EQ(score.LevelAt(0, 0), 0.32);
  EXPECT_DOUBLE_EQ(score.LevelAt(0, 3), (0.32 + 0.72) / 2);
  EXPECT_DOUBLE_EQ(score.LevelAt(0, 15), 0.20);
  EXPECT_DOUBLE_EQ(score.LevelAt(0, 100), 0.20);
}

TEST(Score, AnInstrumentCarriesItsSettingsAndTheTuningOfItsKeys) {
  TScore score = ReadScore(Head + "instrument pizz bank 50 program 45 gain -2 reverb 0.25 tune D2 48 tune F#2 35\n");
  const TInstrument& pizz = score.Instruments.at(1);
  EXPECT_EQ(pizz.Bank, 50);
  EXPECT_EQ(pizz.Program, 45);
  EXPECT_DOUBLE_EQ(pizz.Gain, -2);
  EXPECT_DOUBLE_EQ(pizz.Reverb, 0.25);
  EXPECT_EQ(pizz.Tuning, (std::map<int, double>{{38, 48}, {42, 35}}));
  EXPECT_THROW(ReadScore(Head + "instrument pizz tune D2\n"), EScoreError);
}

TEST(Score, MistakesAreRefusedWithTheirLine) {
  struct TCase {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"harp 1: C4/2 D4/2 | E4/6 |\n", "score line 5: a bar that is not full before |"},
      {"piano 1: C4/6 |\n", "score line 5: no instrument named piano"},
      {"harp 1: H4/6 |\n", "score line 5: not a pitch: H4"},
      {"harp 1: C/6 |\n", "score line 5: a pitch without its octave: C"},
      {"harp 0: C4/6 |\n", "score line 5: no such place: 0"},
      {"harp 1: C4/0 |\n", "score line 5: a length that is not positive: C4/0"},
      {"harp dynamics: 1 loud\n", "score line 5: not a number: loud"},
      {"instrument oboe volume 3\n", "score line 5: unknown instrument setting: volume"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      ReadScore(Head + c.Text);
      ADD_FAILURE() << "read without complaint";
    } catch (const EScoreError& error) {
      EXPECT_STREQ(error.what(), c.Message);
    }
  }
  EXPECT_THROW(ReadScore("meter 6\nlength 10\n"), EScoreError);  // no tempo
  EXPECT_THROW(ReadScore("meter 6\ntempo 1 120\n"), EScoreError);  // no length
}

// The pitch (Hz) of the part of `signal` from `seconds` on, over 40 ms, by the
// autocorrelation's peak between 300 and 600 Hz (an oboe's A4), refined by a parabola.
double PitchAt(const TSignal& signal, double seconds) {
  std::size_t from = std::size_t(seconds * SongRate), span = std::size_t(0.04 * SongRate);
  auto correlation = [&](std::size_t lag) {
    double sum = 0;
    for (std::size_t i = 0; i < span; ++i) sum += signal[from + i] * signal[from + i + lag];
    return sum;
  };
  std::size_t shortest = std::size_t(SongRate / 600), longest = std::size_t(SongRate / 300), best = shortest;
  double at = correlation(best);
  for (std::size_t lag = shortest + 1; lag <= longest; ++lag)
    if (double value = correlation(lag); value > at) best = lag, at = value;
  double before = correlation(best - 1), after = correlation(best + 1);
  double lag = double(best) + 0.5 * (before - after) / (before - 2 * at + after);
  return SongRate / lag;
}

double RmsOver(const TSignal& signal, double from, double to) {
  double sum = 0;
  for (std::size_t i = std::size_t(from * SongRate); i < std::size_t(to * SongRate); ++i) sum += signal[i] * signal[i];
  return std::sqrt(sum / ((to - from) * SongRate));
}

// One A4 held for three seconds on the oboe as it is, and on an oboe shaped by the
// given settings, in one run of the sampler (loading the SoundFont takes seconds).
std::vector<TSignal> PlayHeldNotes(const std::string& settings) {
  TScore score = ReadScore("meter 6\ntempo 1 120\nlength 4\n"
                           "instrument plain bank 0 program 68\n"
                           "instrument shaped bank 0 program 68 " + settings + "\n"
                           "plain 1: A4/6 |\nshaped 1: A4/6 |\nplain dynamics: 1 mf\nshaped dynamics: 1 mf\n");
  return PlayInstruments(score, TOLVANE_SOUNDFONT, std::size_t(4 * SongRate), [](const std::string&) {});
}

TEST(Sampler, AHeldNoteSwellsAndItsVibratoComesInAfterTheAttack) {
  std::vector<TSignal> played = PlayHeldNotes("vibrato 20 swell 3");
  const TSignal &plain = played.at(0), &shaped = played.at(1);
  // The widest swing of the shaped note's pitch against the plain one's, in cents,
  // every 10 ms over a span of the note.
  auto swing = [&](double from, double to) {
    std::vector<double> cents;
    for (double t = from; t < to; t += 0.01) cents.push_back(1200 * std::log2(PitchAt(shaped, t) / PitchAt(plain, t)));
    auto [low, high] = std::minmax_element(cents.begin(), cents.end());
    return *high - *low;
  };
  EXPECT_LT(swing(0.05, 0.18), 4) << "the vibrato must wait for the attack";
  EXPECT_GT(swing(1.0, 2.6), 32) << "20 cents each way once it is in";
  EXPECT_LT(swing(1.0, 2.6), 48);
  // Loudest at two fifths of the note, eased off by its end, against the plain note.
  double middle = 20 * std::log10(RmsOver(shaped, 1.1, 1.3) / RmsOver(plain, 1.1, 1.3));
  double end = 20 * std::log10(RmsOver(shaped, 2.7, 2.9) / RmsOver(plain, 2.7, 2.9));
  EXPECT_GT(middle, 1.5);
  EXPECT_LT(end, middle - 2);
}

}  // namespace

