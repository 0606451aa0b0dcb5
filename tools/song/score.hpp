// The song's score as data: instruments, notes, dynamics and tempo, read from a
// text file that a person writes and edits (tools/song/score.txt explains the form).
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A score that cannot be read; the message names the line.
class EScoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One instrument of the sampler and how it sits in the mix.
struct TInstrument {
  std::string Name;
  int Bank = 0, Program = 0;
  bool Drums = false;       // the percussion channel: notes are keys of a kit
  double Gain = 0;          // dB in the mix
  double Reverb = 0;        // share sent to the room, 0 to 1
  double HighPass = 0;      // Hz; 0 leaves the low end as it is
  double Overlap = 0.03;    // seconds each note is held into the next, for legato
  double Spread = 0.012;    // seconds by which onsets wander around the grid
  double Roll = 0;          // seconds between the notes of a chord, bottom up
  double Vibrato = 0;       // cents of a held note's vibrato, at its widest
  double Swell = 0;         // dB by which a held note grows into its middle and eases off
  std::map<int, double> Tuning;  // cents added to a key, where the preset's sample is off
  struct TBell {
    double Frequency, Q, Decibels;
  };
  std::vector<TBell> Bells;  // peaking filters of its own
};

// A note in eighths from the start of the piece.
struct TNote {
  int Instrument;
  int Key;          // MIDI key, 60 = C4
  double Start;     // eighths
  double Length;    // eighths
  double Accent;    // added to the dynamic level, -1 to 1
};

// A point of an instrument's dynamic curve: the level moves linearly between points.
struct TDynamic {
  int Instrument;
  double At;     // eighths
  double Level;  // 0 (silent) to 1 (fff)
};

struct TTempo {
  double At;       // eighths
  double Rate;     // eighths a minute from here
  bool Ramp;       // the rate moves linearly to the next point's rather than stepping
};

struct TScore {
  int Meter = 6;  // eighths a bar
  std::vector<TTempo> Tempi;
  std::vector<TInstrument> Instruments;
  std::vector<TNote> Notes;
  std::vector<TDynamic> Dynamics;
  double RoomSeconds = 2.2;  // the room's reverberation time
  double RoomPreDelay = 0.02;
  double Length = 0;  // seconds of the song, its quiet end included
  std::vector<std::pair<double, double>> Sea;  // the sea's level: (seconds, dB) points
  struct TGull {
    double At;  // eighths
    int Cries;
    double Decibels;
  };
  std::vector<TGull> Gulls;

  // Seconds from the start at `eighths`.
  double SecondsAt(double eighths) const;
  // The instrument's dynamic level at `eighths` (0 to 1).
  double LevelAt(int instrument, double eighths) const;
};

// Reads a score; throws EScoreError.
TScore ReadScore(const std::string& text);
