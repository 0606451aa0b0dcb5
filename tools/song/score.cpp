/*
 * Reads the score's text in one pass, a line at a time, into a TScore, then answers where a
 * position falls in seconds and how loud an instrument is there. Places written as bars become
 * eighths as soon as they are read, using the meter known at that moment, so a meter line has to
 * stand above the lines that name bars. Likewise an instrument has to be declared before its notes
 * or dynamics, which refer to it by its index. Tempi and dynamics may come in any order, because
 * ReadScore sorts them at the end, and SecondsAt and LevelAt depend on that sorting.
 */
#include "score.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

// LevelAt looks up "mf" here for an instrument without dynamics, so that entry has to stay.
const std::map<std::string, double> DynamicLevels = {
    {"ppp", 0.10}, {"pp", 0.20}, {"p", 0.32}, {"mp", 0.45}, {"mf", 0.58}, {"f", 0.72}, {"ff", 0.86}, {"fff", 1.0},
};

[[noreturn]] void Fail(int line, const std::string& message) {
  throw EScoreError("score line " + std::to_string(line) + ": " + message);
}

double Number(const std::string& word, int line) {
  char* end = nullptr;
  double value = std::strtod(word.c_str(), &end);
  // An empty word needs its own test: strtod would stop at its terminator and it would pass as 0.
  if (word.empty() || *end != '\0') Fail(line, "not a number: " + word);
  return value;
}

// "17" is the start of bar 17, "17.3" three eighths into it.
double Position(const std::string& word, int meter, int line) {
  // What follows the dot is a count of eighths, not a decimal fraction: in a meter of 6, "17.3"
  // gives (17 - 1) * 6 + 3 = 99, and in a meter of 12, "17.10" is ten eighths into the bar. Only
  // the first dot splits, so "17.3.5" is three and a half eighths in.
  std::size_t dot = word.find('.');
  double bar = Number(word.substr(0, dot), line);
  double eighth = dot == std::string::npos ? 0 : Number(word.substr(dot + 1), line);
  if (bar < 1 || eighth < 0 || eighth >= meter) Fail(line, "no such place: " + word);
  return (bar - 1) * meter + eighth;
}

// "C4" is 60; sharps with #, flats with b; a bare number is a key as it is.
int Key(const std::string& word, int line) {
  if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) return int(Number(word, line));
  static const std::string letters = "CDEFGAB";
  static const int steps[] = {0, 2, 4, 5, 7, 9, 11};
  std::size_t letter = word.empty() ? std::string::npos : letters.find(word[0]);
  if (letter == std::string::npos) Fail(line, "not a pitch: " + word);
  int key = steps[letter];
  std::size_t i = 1;
  for (; i < word.size() && (word[i] == '#' || word[i] == 'b'); ++i) key += word[i] == '#' ? 1 : -1;
  if (i == word.size()) Fail(line, "a pitch without its octave: " + word);
  // The octave goes with the letter, not with the sounding key: Bb3 is 11 - 1 + 12 * 4 = 58, and
  // Cb4 is 59, just below C4. Octave -1 is the lowest, with C-1 as key 0.
  key += 12 * (int(Number(word.substr(i), line)) + 1);
  if (key < 0 || key > 127) Fail(line, "a pitch out of range: " + word);
  return key;
}

double Level(const std::string& word, int line) {
  auto named = DynamicLevels.find(word);
  return named != DynamicLevels.end() ? named->second : Number(word, line);
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

void ReadInstrument(TScore& score, const std::vector<std::string>& words, int line) {
  if (words.size() < 2) Fail(line, "an instrument needs a name");
  TInstrument instrument;
  instrument.Name = words[1];
  for (std::size_t i = 2; i < words.size(); ++i) {
    // The reference stays on the setting's name while next() moves i on to its values, so the
    // error message still names the setting.
    const std::string& key = words[i];
    auto next = [&] {
      if (++i >= words.size()) Fail(line, key + " needs a value");
      return Number(words[i], line);
    };
    if (key == "drums") instrument.Drums = true;
    else if (key == "bank") instrument.Bank = int(next());
    else if (key == "program") instrument.Program = int(next());
    else if (key == "gain") instrument.Gain = next();
    else if (key == "reverb") instrument.Reverb = next();
    else if (key == "highpass") instrument.HighPass = next();
    else if (key == "overlap") instrument.Overlap = next();
    else if (key == "spread") instrument.Spread = next();
    else if (key == "roll") instrument.Roll = next();
    else if (key == "vibrato") instrument.Vibrato = next();
    else if (key == "swell") instrument.Swell = next();
    else if (key == "tune") {
      if (++i >= words.size()) Fail(line, "tune needs a pitch and cents");
      int tuned = Key(words[i], line);
      // Takes two words, the pitch and then the cents: "tune F#4 -12" stores -12 under key 66. A
      // second tune for the same key replaces the first.
      instrument.Tuning[tuned] = next();
    }
    else if (key == "bell") {
      // Declarators are evaluated from left to right, so the three calls take the words in the
      // order they are written.
      double frequency = next(), q = next(), decibels = next();
      instrument.Bells.push_back({frequency, q, decibels});
    } else Fail(line, "unknown instrument setting: " + key);
  }
  score.Instruments.push_back(instrument);
}

// Notes from the start of a bar on: PITCH/EIGHTHS, chords joined with +, r for a
// rest, a length carried over from the note before when left out, ~ to tie into the
// next note of the same pitch, > for an accent; | checks that a bar is full.
void ReadNotes(TScore& score, int instrument, double at, const std::string& text, int line) {
  // Starts afresh with each line of notes: a first note without a length lasts one eighth,
  // whatever the line before ended with.
  double length = 1;
  std::vector<TNote> open;  // notes tied into the next
  for (const std::string& word : Words(text)) {
    if (word == "|") {
      // The position counts from the start of the piece and bars begin at multiples of the meter,
      // so the remainder is zero exactly at a bar line. In a meter of 6, "C4/3 D4 |" from bar 1
      // reaches 6 and passes.
      if (std::fmod(at, score.Meter) > 1e-9) Fail(line, "a bar that is not full before |");
      continue;
    }
    std::string body = word;
    bool tie = false, accent = false;
    // The marks come off before the length is parsed, since "3~" is not a number. They may stand
    // in either order and apply to the whole chord.
    while (!body.empty() && (body.back() == '~' || body.back() == '>')) {
      (body.back() == '~' ? tie : accent) = true;
      body.pop_back();
    }
    std::size_t slash = body.find('/');
    if (slash != std::string::npos) {
      length = Number(body.substr(slash + 1), line);
      body.resize(slash);
      if (length <= 0) Fail(line, "a length that is not positive: " + word);
    }
    std::vector<TNote> tied;
    // A rest adds no notes and leaves nothing tied, so notes held up to here end, while the
    // position still moves on by its length.
    if (body != "r") {
      std::stringstream pitches(body);
      for (std::string pitch; std::getline(pitches, pitch, '+');) {
        int key = Key(pitch, line);
        auto held = std::find_if(open.begin(), open.end(), [&](const TNote& n) { return n.Key == key; });
        TNote note{instrument, key, at, length, accent ? 0.15 : 0.0};
        if (held != open.end()) {
          // The joined note keeps the start and accent of its first part and only grows: "C4/6~
          // C4/3" becomes one note of 9 eighths. It is copied before the erase, which invalidates
          // the iterator, and erased so that the loop below does not add it a second time.
          note = *held;
          note.Length += length;
          open.erase(held);
        }
        (tie ? tied : score.Notes).push_back(note);
      }
    }
    for (const TNote& n : open) score.Notes.push_back(n);  // a tie to another pitch ends
    open = tied;
    at += length;
  }
  // A tie left open at the end of the line ends there and does not reach into the next line. Notes
  // are stored as they finish, so their order in the score is not strictly by start.
  for (const TNote& n : open) score.Notes.push_back(n);
}

void ReadDynamics(TScore& score, int instrument, const std::string& text, int line) {
  std::stringstream points(text);
  for (std::string point; std::getline(points, point, ',');) {
    std::vector<std::string> words = Words(point);
    if (words.size() != 2) Fail(line, "a dynamic is a place and a level: " + point);
    score.Dynamics.push_back({instrument, Position(words[0], score.Meter, line), Level(words[1], line)});
  }
}

}  // namespace

TScore ReadScore(const std::string& text) {
  TScore score;
  std::istringstream in(text);
  int line = 0;
  for (std::string row; std::getline(in, row);) {
    ++line;
    // A comment begins with a # that starts a word; a # inside a word is a sharp.
    for (std::size_t at = row.find('#'); at != std::string::npos; at = row.find('#', at + 1))
      if (at == 0 || std::isspace(static_cast<unsigned char>(row[at - 1]))) {
        row.resize(at);
        break;
      }
    std::vector<std::string> words = Words(row);
    if (words.empty()) continue;
    // A keyword with the wrong number of words falls through to the last branch, where a row
    // without a colon is refused as unreadable.
    if (words[0] == "meter" && words.size() == 2) {
      score.Meter = int(Number(words[1], line));
    } else if (words[0] == "tempo" && (words.size() == 3 || words.size() == 4)) {
      bool ramp = words.size() == 4;
      if (ramp && words[3] != "ramp") Fail(line, "tempo BAR RATE [ramp]");
      score.Tempi.push_back({Position(words[1], score.Meter, line), Number(words[2], line), ramp});
    } else if (words[0] == "room" && words.size() == 3) {
      score.RoomSeconds = Number(words[1], line);
      score.RoomPreDelay = Number(words[2], line);
    } else if (words[0] == "length" && words.size() == 2) {
      score.Length = Number(words[1], line);
    } else if (words[0] == "sea") {
      std::stringstream points(row.substr(row.find("sea") + 3));
      for (std::string point; std::getline(points, point, ',');) {
        std::vector<std::string> pair = Words(point);
        if (pair.size() != 2) Fail(line, "the sea's level is a time and a level in dB: " + point);
        // These points stay in written order, unlike tempi and dynamics, and Sea walks them as
        // they come, so they have to be written by rising time.
        score.Sea.emplace_back(Number(pair[0], line), Number(pair[1], line));
      }
    } else if (words[0] == "gull" && words.size() == 4) {
      score.Gulls.push_back({Position(words[1], score.Meter, line), int(Number(words[2], line)), Number(words[3], line)});
    } else if (words[0] == "instrument") {
      ReadInstrument(score, words, line);
    } else {
      // NAME BAR: notes, or NAME dynamics: points
      std::size_t colon = row.find(':');
      std::vector<std::string> head = Words(row.substr(0, colon));
      if (colon == std::string::npos || head.size() != 2) Fail(line, "cannot read: " + row);
      auto found = std::find_if(score.Instruments.begin(), score.Instruments.end(),
                                [&](const TInstrument& i) { return i.Name == head[0]; });
      if (found == score.Instruments.end()) Fail(line, "no instrument named " + head[0]);
      int instrument = int(found - score.Instruments.begin());
      if (head[1] == "dynamics")
        ReadDynamics(score, instrument, row.substr(colon + 1), line);
      else
        ReadNotes(score, instrument, Position(head[1], score.Meter, line), row.substr(colon + 1), line);
    }
  }
  if (score.Tempi.empty()) throw EScoreError("the score sets no tempo");
  if (score.Length <= 0) throw EScoreError("the score sets no length");
  // The sort is stable so that points at the same place keep their written order. For dynamics
  // this makes a sudden change: with "5 p, 5 f" the level heads for p up to bar 5 and is f from
  // there.
  std::stable_sort(score.Tempi.begin(), score.Tempi.end(), [](const TTempo& a, const TTempo& b) { return a.At < b.At; });
  std::stable_sort(score.Dynamics.begin(), score.Dynamics.end(),
                   [](const TDynamic& a, const TDynamic& b) { return a.At < b.At; });
  return score;
}

// Adds up the time spent under each tempo up to the position; the last one runs on without end. A
// position at or before the first tempo gives 0.
double TScore::SecondsAt(double eighths) const {
  double seconds = 0;
  for (std::size_t i = 0; i < Tempi.size(); ++i) {
    double from = Tempi[i].At, to = i + 1 < Tempi.size() ? Tempi[i + 1].At : 1e18;
    if (eighths <= from) break;
    double end = std::min(eighths, to), r0 = Tempi[i].Rate;
    // Equal rates take the plain branch, as a slope of zero would divide by zero. A ramp on the
    // last tempo has no point to move to, so its rate holds.
    if (Tempi[i].Ramp && i + 1 < Tempi.size() && Tempi[i + 1].Rate != r0) {
      // The rate moves linearly with the position: time is the integral of 60 / rate.
      double slope = (Tempi[i + 1].Rate - r0) / (to - from), r1 = r0 + slope * (end - from);
      // Going from 120 to 60 over 12 eighths, the slope is -5 and the whole ramp takes -12 *
      // ln(0.5), about 8.3 seconds, between the 6 of a steady 120 and the 12 of a steady 60.
      seconds += 60 / slope * std::log(r1 / r0);
    } else {
      seconds += (end - from) * 60 / r0;
    }
  }
  return seconds;
}

double TScore::LevelAt(int instrument, double eighths) const {
  const TDynamic* before = nullptr;
  const TDynamic* after = nullptr;
  for (const TDynamic& d : Dynamics) {
    if (d.Instrument != instrument) continue;
    if (d.At <= eighths) before = &d;
    else if (!after) after = &d;
  }
  // Ahead of its first point an instrument already has that point's level, and after the last it
  // keeps the last one's.
  if (!before) return after ? after->Level : DynamicLevels.at("mf");
  if (!after) return before->Level;
  // The divisor is above zero, since one point lies at or before the position and the other
  // strictly after it. From p at 0 to f at 12, position 3 gives 0.32 + 0.40 * 3 / 12 = 0.42.
  return before->Level + (after->Level - before->Level) * (eighths - before->At) / (after->At - before->At);
}
