// The resources the build made: their names and sizes, the headers the loaders
// read, the transparent parts the layers rely on, and a song that fits the show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "scene/uShared.hpp"

namespace {

// The byte at `at` of a file read whole, for the little-endian readers.
const std::uint8_t* At(const std::string& bytes, std::size_t at) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
}

std::map<std::string, std::string> ResourcePaths() {
  std::map<std::string, std::string> paths;
  for (const auto& [name, path] : RealResources()) paths[name] = path;
  return paths;
}

struct TPicture {
  const char* Name;
  std::uint32_t Width, Height, InfoSize, FileSize;
};

const TPicture Pictures[] = {
    {"TEX_BACKGROUND", 1920, 1080, 56, 8294470},   {"TEX_BOAT", 5855, 1111, 56, 26019690},
    {"TEX_SUN", 512, 512, 56, 1048646},            {"TEX_WATER", 1920, 1080, 56, 8294470},
    {"TEX_SPARK0", 8, 8, 124, 394},                {"TEX_SPARK1", 8, 8, 124, 394},
    {"TEX_SPARK2", 8, 8, 124, 394},                {"TEX_SPARK3", 8, 8, 124, 394},
    {"TEX_SPARK4", 8, 8, 124, 394},                {"TEX_SPARK5", 8, 8, 124, 394},
    {"TEX_SPARK6", 8, 8, 124, 394},                {"TEX_SPARK7", 8, 8, 124, 394},
    {"TEX_PLANKS", 300, 300, 56, 360070},          {"TEX_STICK", 16, 16, 56, 1094},
    {"TEX_PORKCHOP", 16, 16, 56, 1094},            {"TEX_OLD_BACKGROUND", 1920, 1080, 56, 8294470},
    {"TEX_OLD_WATER", 1920, 1080, 56, 8294470},    {"TEX_SZENE", 1920, 1080, 56, 8294470},
    {"TEX_BOOT", 1920, 1080, 56, 8294470},         {"TEX_BLUESCREEN", 1920, 1080, 56, 8294470},
    {"TEX_NIGHT", 1920, 1080, 56, 8294470},        {"TEX_OLD_BOAT", 3649, 203, 56, 2963058},
    {"TEX_OLD_SUN", 1000, 1000, 56, 4000070},      {"TEX_GREETZ", 1920, 6160, 56, 47308870},
    {"TEX_CREDITS", 1920, 6160, 56, 47308870},
};

constexpr std::uint32_t SongFrames = 81 * 44100;  // 81 s

// A decoded picture: alpha of (x, y) with y counted from the top.
struct TAlpha {
  const std::string& Bytes;
  std::uint32_t Width, Height;
  int operator()(std::uint32_t x, std::uint32_t y) const {
    std::size_t row = Height - 1 - y;  // stored bottom row first
    return std::uint8_t(Bytes[GetU32(At(Bytes, 10)) + (row * Width + x) * 4 + 3]);
  }
};

TEST(Assets, TheBundleHoldsExactlyTheTwentySevenResources) {
  std::vector<std::string> expected = {"FONT", "SONG"};
  for (const TPicture& picture : Pictures) expected.push_back(picture.Name);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> names;
  for (const auto& [name, path] : ResourcePaths()) {
    names.push_back(name);
    EXPECT_TRUE(FileExists(path)) << path;
  }
  EXPECT_EQ(names, expected);
}

TEST(Assets, EveryPictureHasTheHeaderTheLoaderExpects) {
  std::map<std::string, std::string> paths = ResourcePaths();
  for (const TPicture& picture : Pictures) {
    SCOPED_TRACE(picture.Name);
    ASSERT_TRUE(paths.count(picture.Name));
    std::string bmp = ReadFile(paths[picture.Name]);
    std::uint32_t offset = 14 + picture.InfoSize, imageSize = 4 * picture.Width * picture.Height;
    ASSERT_EQ(bmp.size(), picture.FileSize);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(GetU32(At(bmp, 2)), picture.FileSize);
    EXPECT_EQ(GetU32(At(bmp, 6)), 0u);
    EXPECT_EQ(GetU32(At(bmp, 10)), offset);
    EXPECT_EQ(GetU32(At(bmp, 14)), picture.InfoSize);
    EXPECT_EQ(GetU32(At(bmp, 18)), picture.Width);
    EXPECT_EQ(GetU32(At(bmp, 22)), picture.Height);  // positive: bottom row first
    EXPECT_EQ(GetU16(At(bmp, 26)), 1u);
    EXPECT_EQ(GetU16(At(bmp, 28)), 32u);
    EXPECT_EQ(GetU32(At(bmp, 30)), 3u);
    EXPECT_EQ(GetU32(At(bmp, 34)), imageSize);
    EXPECT_EQ(GetU32(At(bmp, 54)), 0x00FF0000u);
    EXPECT_EQ(GetU32(At(bmp, 58)), 0x0000FF00u);
    EXPECT_EQ(GetU32(At(bmp, 62)), 0x000000FFu);
    EXPECT_EQ(GetU32(At(bmp, 66)), 0xFF000000u);
    EXPECT_EQ(offset + imageSize, picture.FileSize);
  }
}

TEST(Assets, TheFontIsATrueTypeFile) {
  std::string font = ReadFile(ResourcePaths()["FONT"]);
  ASSERT_GE(font.size(), 12u);
  EXPECT_EQ(font.substr(0, 4), std::string("\x00\x01\x00\x00", 4));
}

TEST(Assets, TheLayersSeeThroughWhereTheyMust) {
  std::map<std::string, std::string> paths = ResourcePaths();
  {
    // The water's upper half lies over the boat and the sky.
    std::string bmp = ReadFile(paths["TEX_WATER"]);
    TAlpha alpha{bmp, 1920, 1080};
    int opaque = 0;
    for (std::uint32_t y = 0; y < 540; ++y)
      for (std::uint32_t x = 0; x < 1920; ++x) opaque += alpha(x, y) != 0;
    EXPECT_EQ(opaque, 0) << "pixels of the water's upper half that are not clear";
    EXPECT_EQ(alpha(960, 1079), 255);
  }
  {
    // The sun, also drawn as a black silhouette, fades out inside its circle.
    std::string bmp = ReadFile(paths["TEX_SUN"]);
    TAlpha alpha{bmp, 512, 512};
    int outside = 0;
    for (std::uint32_t y = 0; y < 512; ++y)
      for (std::uint32_t x = 0; x < 512; ++x)
        if (std::hypot(x + 0.5 - 256, y + 0.5 - 256) > 256) outside += alpha(x, y) != 0;
    EXPECT_EQ(outside, 0) << "pixels beyond the sun's inscribed circle that are not clear";
    EXPECT_EQ(alpha(256, 256), 255);
  }
  {
    // The ship is drawn whole: its picture's border is clear.
    std::string bmp = ReadFile(paths["TEX_BOAT"]);
    TAlpha alpha{bmp, 5855, 1111};
    int border = 0;
    for (std::uint32_t x = 0; x < 5855; ++x) border += (alpha(x, 0) != 0) + (alpha(x, 1110) != 0);
    for (std::uint32_t y = 0; y < 1111; ++y) border += (alpha(0, y) != 0) + (alpha(5854, y) != 0);
    EXPECT_EQ(border, 0) << "pixels on the boat picture's border that are not clear";
  }
}

std::vector<int> SongSamples(const std::string& wav) {
  std::vector<int> samples(SongFrames);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t(GetU16(At(wav, 44 + 2 * i)));
  return samples;
}

// The level of samples [from, to) in dB against full scale squared.
double Decibels(const std::vector<int>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
  return 10 * std::log10(sum / double(to - from) / (32768.0 * 32768.0) + 1e-20);
}

// The level of the seconds [from, to) of the song.
double SecondsLevel(const std::vector<int>& samples, double from, double to) {
  return Decibels(samples, std::size_t(from * 44100), std::min(samples.size(), std::size_t(to * 44100)));
}

// The program plays the song in a loop and the show ends at about 77 s: the song
// lasts beyond that, its music over before 76 s, and its ends meet without a click.
TEST(Assets, TheSongIsCanonicalPcmThatOutlastsTheShowAndEndsInQuiet) {
  std::string wav = ReadFile(ResourcePaths()["SONG"]);
  ASSERT_EQ(wav.size(), 44 + SongFrames * 2u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(GetU32(At(wav, 4)), 36 + SongFrames * 2u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(GetU32(At(wav, 16)), 16u);
  EXPECT_EQ(GetU16(At(wav, 20)), 1u);  // PCM
  EXPECT_EQ(GetU16(At(wav, 22)), 1u);  // mono
  EXPECT_EQ(GetU32(At(wav, 24)), 44100u);
  EXPECT_EQ(GetU32(At(wav, 28)), 88200u);
  EXPECT_EQ(GetU16(At(wav, 32)), 2u);
  EXPECT_EQ(GetU16(At(wav, 34)), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  ASSERT_EQ(GetU32(At(wav, 40)), SongFrames * 2);
  EXPECT_GE(SongFrames, 80u * 44100) << "the song must outlast the show by a few seconds";

  std::vector<int> samples = SongSamples(wav);
  int peak = 0;
  for (int s : samples) peak = std::max(peak, std::abs(s));
  EXPECT_LE(peak, int(32767 * std::pow(10.0, -1.0 / 20))) << "the peak is above -1 dBFS";
  EXPECT_GT(peak, 16000) << "the song is much quieter than its peak allows";

  // Where the loop would join, the song has faded out and starts from silence, so no
  // click is heard even where a show runs past the song's end.
  EXPECT_LT(SecondsLevel(samples, double(SongFrames) / 44100 - 0.05, 81), -50.0) << "dB, the last 50 ms";
  EXPECT_LE(std::abs(samples.front()), 64);
  EXPECT_LE(std::abs(samples.front() - samples.back()), 64);

  // By 76 s only the sea is left: far under the music; at the end, it has faded.
  const double song = SecondsLevel(samples, 0, 72);
  EXPECT_LT(SecondsLevel(samples, 75.5, 76.0) - song, -12.0) << "dB, the half second before 76 s against the music";
  EXPECT_LT(SecondsLevel(samples, 79.5, 80.0) - song, -20.0) << "dB, at 80 s against the music";
}

// Loudness as a listener's meter reads it (ffmpeg's EBU R128 meter): a release's
// level, its true peak under -1 dBTP, and a form that breathes.
TEST(Assets, TheSongIsMasteredToALoudnessAndATruePeak) {
  TProgramResult meter = RunProgram("/usr/bin/ffmpeg", {"-hide_banner", "-nostats", "-i", ResourcePaths()["SONG"],
                                                        "-af", "ebur128=peak=true", "-f", "null", "-"});
  ASSERT_EQ(meter.ExitCode, 0) << meter.Output;
  auto figure = [&](const std::string& label) {
    std::size_t at = meter.Output.rfind(label);
    return at == std::string::npos ? NAN : std::atof(meter.Output.c_str() + at + label.size());
  };
  EXPECT_GE(figure("I:"), -18.0) << "LUFS";
  EXPECT_LE(figure("I:"), -16.0) << "LUFS";
  EXPECT_LE(figure("Peak:"), -1.0) << "dBTP";
  EXPECT_GE(figure("LRA:"), 5.0) << "LU: the form should rise and fall";
  EXPECT_LE(figure("LRA:"), 14.0) << "LU: quiet bars should not vanish on a laptop's speakers";
}

// The ship's middle passes under the sun at about 44 s at 62.5 frames a second (46 s
// at 60): the loudest stretch of the song lies there, well above the theme's first
// statement (10-30 s) and the quiet bars after the crossing (53-70 s).
TEST(Assets, TheSongIsFullestWhileTheShipCrossesTheSun) {
  std::string wav = ReadFile(ResourcePaths()["SONG"]);
  ASSERT_EQ(wav.size(), 44 + SongFrames * 2u);
  std::vector<int> samples = SongSamples(wav);
  double loudest = -100, at = 0;
  for (double t = 0; t + 4 <= 76; t += 0.5) {
    double level = SecondsLevel(samples, t, t + 4);
    if (level > loudest) loudest = level, at = t + 2;
  }
  EXPECT_GE(at, 38.0) << "s, the middle of the loudest four seconds";
  EXPECT_LE(at, 50.0) << "s, the middle of the loudest four seconds";
  EXPECT_GT(SecondsLevel(samples, 40, 48) - SecondsLevel(samples, 10, 30), 3.0) << "dB, the crossing against the theme";
  EXPECT_GT(SecondsLevel(samples, 40, 48) - SecondsLevel(samples, 53, 70), 3.0) << "dB, the crossing against the end";
}

}  // namespace
