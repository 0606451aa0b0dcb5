// Makes the song: reads the score, plays its instruments on the sampler, places them
// in one room over the sea, masters the mix as a release (a loudness of -17 LUFS, its
// true peak under -1 dBTP) and writes a 16-bit mono WAV file at 44100 Hz.
//
//   tolvane-song --score SCORE --soundfont SF2 --output SONG.wav [--stems DIR]
//
// --stems also writes each instrument alone, as it sounds in the mix, for listening.
// The same score, SoundFont and sampler give the same bytes on every build.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dsp.hpp"
#include "noise.hpp"
#include "sampler.hpp"
#include "scene/uShared.hpp"
#include "score.hpp"
#include "sea.hpp"

namespace {

constexpr double TargetLoudness = -17.0;  // LUFS
constexpr double PeakCeiling = -1.2;      // dBTP, a little under the -1 promised

void Progress(const std::string& text) { std::printf("[tolvane-song] %s\n", text.c_str()), std::fflush(stdout); }

// A canonical RIFF/WAVE file of 16-bit mono PCM; the signal is scaled by `scale`
// and rounded with triangular dither (seeded, so the bytes are the same every time).
std::string EncodeWAV(const TSignal& signal, double scale) {
  TRandom random(2026);
  std::string out;
  std::uint32_t dataSize = std::uint32_t(signal.size()) * 2;
  out += "RIFF";
  PutU32(out, 36 + dataSize);
  out += "WAVEfmt ";
  PutU32(out, 16);
  PutU16(out, 1);  // PCM
  PutU16(out, 1);  // mono
  PutU32(out, std::uint32_t(SongRate));
  PutU32(out, std::uint32_t(SongRate) * 2);
  PutU16(out, 2);
  PutU16(out, 16);
  out += "data";
  PutU32(out, dataSize);
  for (double v : signal) {
    double dither = random.Uniform() - random.Uniform();
    long sample = std::lround(std::clamp(v * scale * 32767 + dither, -32768.0, 32767.0));
    PutU16(out, std::uint16_t(std::int16_t(sample)));
  }
  return out;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::string partial = path + ".partial";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  return out && std::rename(partial.c_str(), path.c_str()) == 0;
}

// The last moment at which the signal is louder than `decibels` (RMS over 50 ms).
double LastSoundAbove(const TSignal& signal, double decibels) {
  const std::size_t window = std::size_t(0.05 * SongRate);
  const double threshold = Gain(decibels) * Gain(decibels);
  for (std::size_t end = signal.size(); end >= window; end -= window) {
    double sum = 0;
    for (std::size_t i = end - window; i < end; ++i) sum += signal[i] * signal[i];
    if (sum / double(window) > threshold) return double(end) / SongRate;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scorePath, soundFont, output, stems;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--score") scorePath = argv[i + 1];
    else if (option == "--soundfont") soundFont = argv[i + 1];
    else if (option == "--output") output = argv[i + 1];
    else if (option == "--stems") stems = argv[i + 1];
  }
  if (scorePath.empty() || soundFont.empty() || output.empty()) {
    std::fprintf(stderr, "usage: tolvane-song --score SCORE --soundfont SF2 --output SONG.wav [--stems DIR]\n");
    return 2;
  }
  try {
    std::ifstream in(scorePath);
    if (!in) throw std::runtime_error("cannot read the score " + scorePath);
    TScore score = ReadScore(std::string(std::istreambuf_iterator<char>(in), {}));
    const std::size_t frames = std::size_t(score.Length * SongRate);

    std::vector<TSignal> played = PlayInstruments(score, soundFont, frames, Progress);
    Progress("mixing");
    TSignal dry(frames), send(frames);
    for (std::size_t k = 0; k < played.size(); ++k) {
      const TInstrument& player = score.Instruments[k];
      TSignal& signal = played[k];
      if (player.HighPass > 0) Filter(signal, HighPass(player.HighPass, 0.7));
      for (const TInstrument::TBell& bell : player.Bells) Filter(signal, Bell(bell.Frequency, bell.Q, bell.Decibels));
      for (double& v : signal) v *= Gain(player.Gain);
      for (std::size_t i = 0; i < frames; ++i) {
        dry[i] += signal[i];
        send[i] += signal[i] * player.Reverb;
      }
      if (!stems.empty()) WriteFile(stems + "/" + player.Name + ".wav", EncodeWAV(signal, 1.0));
    }
    // The room's low end would only blur the bass: it hears from 180 Hz up.
    Filter(send, HighPass(180, 0.7));
    TSignal room = Room(send, score.RoomSeconds, score.RoomPreDelay);
    TSignal music(frames);
    for (std::size_t i = 0; i < frames; ++i) music[i] = dry[i] + room[i];

    Progress("mastering");
    // The music is brought to about its final loudness first, so that the sea's levels
    // in the score are levels of the song as it is heard.
    double musicGain = Gain(TargetLoudness - Loudness(music));
    for (double& v : music) v *= musicGain;
    // The fullest bars press a little less far above the rest, as on a record.
    Compress(music, -20, 2.0, 0.08, 0.6);
    musicGain = Gain(TargetLoudness - Loudness(music));
    for (double& v : music) v *= musicGain;
    TSignal sea = Sea(frames, score.Sea);
    // The gulls are far off: heard more through the room than directly.
    TSignal gulls(frames);
    for (const TScore::TGull& gull : score.Gulls) AddGull(gulls, score.SecondsAt(gull.At), gull.Cries, Gain(gull.Decibels));
    Filter(gulls, LowPass(5000, 0.7));
    TSignal gullRoom = Room(gulls, score.RoomSeconds, score.RoomPreDelay);
    TSignal mix(frames);
    for (std::size_t i = 0; i < frames; ++i) mix[i] = music[i] + sea[i] + 0.5 * gulls[i] + gullRoom[i];
    Filter(mix, HighPass(28, 0.7));
    // The master's tone: a little more floor and air, a little less of the crowded
    // middle where the chords, the harp and the horns meet, and of the reeds' nasal band.
    Filter(mix, LowShelf(110, 1.5));
    Filter(mix, Bell(420, 0.9, -2.5));
    Filter(mix, Bell(1500, 1.0, -2.0));
    Filter(mix, HighShelf(5000, 5.0));
    Filter(mix, HighShelf(10000, 3.5));
    // Set the loudness, then hold the peaks under the ceiling; the limiter takes a
    // little loudness, so the two take turns until both hold.
    double ceiling = Gain(PeakCeiling);
    for (int round = 0; round < 6; ++round) {
      double gain = Gain(TargetLoudness - Loudness(mix));
      for (double& v : mix) v *= gain;
      for (double& v : music) v *= gain;
      Limit(mix, ceiling);
      double peak = TruePeak(mix);
      if (peak > Gain(PeakCeiling)) ceiling *= Gain(PeakCeiling) / peak;
      if (std::abs(Loudness(mix) - TargetLoudness) < 0.05 && peak <= Gain(PeakCeiling)) break;
    }
    char figures[256];
    std::snprintf(figures, sizeof figures,
                  "%.1f s; %.1f LUFS, range %.1f LU, true peak %.1f dBTP; the music's last sound above -60 dBFS "
                  "ends at %.1f s",
                  double(frames) / SongRate, Loudness(mix), LoudnessRange(mix), Decibels(TruePeak(mix)),
                  LastSoundAbove(music, -60));
    Progress(figures);
    if (!WriteFile(output, EncodeWAV(mix, 1.0))) throw std::runtime_error("cannot write " + output);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvane-song: %s\n", error.what());
    return 1;
  }
  return 0;
}
