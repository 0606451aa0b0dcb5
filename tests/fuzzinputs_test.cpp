// The fuzz targets' bodies on their seeds and on every input a fuzzer once failed on
// (tests/fuzz/regressions/<target>/), so that a fault found once stays mended. Under
// the sanitizer build this replays them with AddressSanitizer watching.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzTargets.hpp"
#include "TestSupport.hpp"
#include "engine/uBundle.hpp"

namespace {

// The targets log what the units print; only a failure shows it.
void Replay(TFuzzTarget target, const std::string& input, const std::string& label) {
  testing::internal::CaptureStdout();
  const int result = target(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0) << label;
}

TEST(FuzzInputs, TheSeedsAndTheKeptInputsPassEveryTarget) {
  for (const std::string& name : FuzzTargetNames()) {
    SCOPED_TRACE(name);
    const TFuzzTarget target = FuzzTargetNamed(name);
    ASSERT_NE(target, nullptr);
    const std::vector<std::string> seeds = FuzzSeeds(name);
    EXPECT_FALSE(seeds.empty());
    for (std::size_t i = 0; i < seeds.size(); ++i) Replay(target, seeds[i], "seed " + std::to_string(i));
    for (const std::string& path : FilesIn(std::string(TOLVANE_FUZZ_REGRESSIONS) + "/" + name))
      Replay(target, ReadFile(path), path);
  }
}

// A seed the reader refuses would leave the bundle fuzzer only the refusals to explore.
TEST(FuzzInputs, TheBundleSeedsAreBundlesTheReaderOpens) {
  const std::vector<std::size_t> counts = {3, 0, 2, 3, 1};
  const std::vector<std::string> seeds = FuzzSeeds("bundle");
  ASSERT_EQ(seeds.size(), counts.size());
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    auto bytes = std::make_shared<const std::string>(seeds[i]);
    TResourceBundle bundle = TResourceBundle::FromFileBytes(
        bytes, reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size(), "seed");
    EXPECT_EQ(bundle.Count(), counts[i]) << "seed " << i;
  }
  // The last one holds its song as FLAC, which reads back: the fuzzer starts at the decoder.
  const TBundleEntry song = FindBundleEntry(seeds.back(), "SONG");
  ASSERT_NE(song.Entry, 0u);
  EXPECT_EQ(GetU32(reinterpret_cast<const std::uint8_t*>(seeds.back().data()) + song.Entry + EntryStorageAt),
            StorageFLAC);
  auto bytes = std::make_shared<const std::string>(seeds.back());
  TResourceBundle bundle = TResourceBundle::FromFileBytes(bytes, reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                                          bytes->size(), "seed");
  EXPECT_EQ(bundle.Item(0).Stream.Content().size(), 44u + 2 * 4410);
}

}  // namespace
