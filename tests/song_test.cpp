// The song's score as the song tool reads it: the notes, ties, bars, dynamics and
// tempo a person writes, and the mistakes it refuses with the line they are on.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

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

}  // namespace
