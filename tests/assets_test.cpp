// The resources the build made: their names and sizes, the headers the loaders
// read, the transparent parts the layers rely on, and a song that loops cleanly.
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

constexpr std::uint32_t SongFrames = 1665811;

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
  return 10 * std::log10(sum / double(to - from));
}

TEST(Assets, TheSongIsCanonicalPcmThatLoopsWithoutAClickOrADip) {
  std::string wav = ReadFile(ResourcePaths()["SONG"]);
  ASSERT_EQ(wav.size(), 3331666u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(GetU32(At(wav, 4)), 3331666u - 8);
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

  std::vector<int> samples = SongSamples(wav);
  int peak = 0;
  for (int s : samples) peak = std::max(peak, std::abs(s));
  EXPECT_LE(peak, int(32767 * std::pow(10.0, -1.0 / 20))) << "the peak is above -1 dBFS";
  EXPECT_GT(peak, 16000) << "the song is much quieter than its peak allows";

  // The step from the last sample back to the first is one like any other.
  std::vector<int> steps;
  for (std::size_t i = 1; i < samples.size(); ++i) steps.push_back(std::abs(samples[i] - samples[i - 1]));
  std::nth_element(steps.begin(), steps.begin() + steps.size() * 99 / 100, steps.end());
  int typical = steps[steps.size() * 99 / 100];
  EXPECT_LE(std::abs(samples.front() - samples.back()), typical);

  // The show ends two seconds into the song's third pass, so the loop's first two
  // seconds are heard right after its last two, and last of all: no quiet intro there.
  const std::size_t twoSeconds = 2 * 44100;
  EXPECT_NEAR(Decibels(samples, 0, twoSeconds), Decibels(samples, samples.size() - twoSeconds, samples.size()), 3.0)
      << "dB, the loop's first two seconds against its last two";
  // The program's exit cuts it 2.05 s in: the last quarter second heard is the
  // chord still held in full, not a bar that has thinned out under it.
  const std::size_t cut = std::size_t(1.8 * 44100);
  EXPECT_GT(Decibels(samples, cut, cut + std::size_t(0.25 * 44100)) - Decibels(samples, 0, samples.size()), -1.5)
      << "dB, the quarter second before the show's cut against the whole loop";
}

// The ship crosses the sun during the song's second pass, over the loop's bars
// 2-5 (a bar is one swing of the sun, 2 pi times 0.4 s): the band plays in full
// there, louder than the rest of the pass, where the sea is soon empty, and the
// break's bars 9-11 rest well under it.
TEST(Assets, TheSongIsFullestWhileTheShipCrossesTheSun) {
  std::string wav = ReadFile(ResourcePaths()["SONG"]);
  ASSERT_EQ(wav.size(), 3331666u);
  std::vector<int> samples = SongSamples(wav);
  const double bar = 2 * M_PI * 0.4 * 44100;
  auto bars = [&](int first, int last) {
    return Decibels(samples, std::size_t((first - 1) * bar), std::min(samples.size(), std::size_t(last * bar)));
  };
  EXPECT_GT(bars(2, 5) - bars(6, 15), 1.0) << "dB, the crossing against the rest of the loop";
  EXPECT_GT(bars(2, 5) - bars(9, 11), 3.0) << "dB, the crossing against the break";
}

}  // namespace
