// The tests' scratch folders: a passing test leaves none behind, a failing one keeps
// its folders and names them. The probes below make folders; the tests run them in a
// process of their own (this program again), and they skip in any other run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "engine/uFiles.hpp"

namespace {

const char* const ProbeVariable = "TOLVANE_SCRATCH_PROBE";

bool Probing() { return std::getenv(ProbeVariable) != nullptr; }

// Says where a folder is, for the test that runs the probe.
void Announce(const std::string& folder) {
  std::printf("scratch folder: %s\n", folder.c_str());
  std::fflush(stdout);
}

class ScratchProbe : public testing::Test {
 protected:
  // A folder made outside any test belongs to the whole run.
  static void SetUpTestSuite() {
    if (Probing()) Announce(MakeTestDirectory("scratch-suite"));
  }
  void SetUp() override {
    if (!Probing()) GTEST_SKIP() << "runs only as a probe of the scratch tests";
  }
};

TEST_F(ScratchProbe, Passes) {
  const std::string folder = MakeTestDirectory("scratch-passes");
  WriteFile(folder + "/file", "bytes");
  Announce(folder);
}

TEST_F(ScratchProbe, Fails) {
  const std::string folder = MakeTestDirectory("scratch-fails");
  WriteFile(folder + "/file", "bytes");
  Announce(folder);
  ADD_FAILURE() << "the probe fails on purpose";
}

// The child of a death test makes a folder before it dies, which only the test process
// can remove.
TEST_F(ScratchProbe, DeathTestPasses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Announce(MakeTestDirectory("scratch-death"));
        _exit(3);
      },
      testing::ExitedWithCode(3), "");
}

// The scratch folders' paths the probe announced.
std::vector<std::string> Announced(const std::string& output) {
  std::vector<std::string> folders;
  const std::string mark = "scratch folder: ";
  for (std::size_t at = 0; (at = output.find(mark, at)) != std::string::npos;) {
    at += mark.size();
    folders.push_back(output.substr(at, output.find('\n', at) - at));
  }
  return folders;
}

TEST(Scratch, APassingTestRemovesItsFoldersAndAFailingOneKeepsAndNamesThem) {
  struct TCase {
    const char* probe;
    bool passes;
  };
  const TCase cases[] = {{"Passes", true}, {"Fails", false}, {"DeathTestPasses", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.probe);
    TProgramResult result = RunProgram(ExecutablePath(), {std::string("--gtest_filter=ScratchProbe.") + c.probe},
                                       {std::string(ProbeVariable) + "=1"}, 60);
    EXPECT_EQ(result.ExitCode, c.passes ? 0 : 1) << result.Output;
    // The suite's own folder (a death test's child makes one too), and the test's.
    const std::vector<std::string> folders = Announced(result.Output);
    ASSERT_GE(folders.size(), 2u) << result.Output;
    for (const std::string& folder : folders) {
      if (c.passes) {
        EXPECT_FALSE(FileExists(folder)) << result.Output;
      } else {
        EXPECT_TRUE(FileExists(folder)) << result.Output;
        EXPECT_NE(result.Output.find("its scratch folder is kept: " + folder + "\n"), std::string::npos)
            << result.Output;
        std::error_code error;
        std::filesystem::remove_all(folder, error);
      }
    }
    if (!c.passes) {
      EXPECT_NE(result.Output.find("ScratchProbe.Fails failed: its scratch folder is kept: " + folders.back() + "\n"),
                std::string::npos)
          << result.Output;
    }
  }
}

}  // namespace
