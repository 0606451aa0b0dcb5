// The command line and the banner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "engine/uEntry.hpp"

namespace {

// Runs ParseCommandLine on an argv whose argument zero is "tolvane". The device starts as
// "default", so getting that back means no pair was accepted.
std::string Parse(std::vector<std::string> arguments) {
  std::vector<const char*> argv{"tolvane"};
  // These pointers borrow from `arguments`, which is held by value and so outlives the call below.
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  std::string device = "default";
  ParseCommandLine(device, int(argv.size()), argv.data());
  return device;
}

struct TCommandLineCase {
  const char* label;
  std::vector<std::string> arguments;
  std::string device;
};

// A match consumes two arguments: in {"--device", "--device", "B"} the second is the value of the
// first, and the scan resumes at "B", which starts no pair.
TEST(CommandLine, PicksTheDeviceAsTheRulesSay) {
  const std::string longName(300, 'x');
  const std::vector<TCommandLineCase> cases = {
      {"no arguments", {}, "default"},
      {"one pair", {"--device", "hw:1"}, "hw:1"},
      {"the last pair wins", {"--device", "A", "--device", "B"}, "B"},
      {"further arguments are ignored", {"--device", "A", "--verbose"}, "A"},
      {"unrelated arguments first", {"x", "--device", "A"}, "A"},
      {"option without a value", {"--device"}, "default"},
      {"value is never an option", {"--device", "--device"}, "--device"},
      {"capital letter", {"--Device", "A"}, "default"},
      {"equals form", {"--device=A"}, "default"},
      {"empty name", {"--device", ""}, ""},
      {"taken value is skipped", {"--device", "--device", "B"}, "--device"},
      {"long name kept whole here", {"--device", longName}, longName},
  };
  for (const TCommandLineCase& c : cases) EXPECT_EQ(Parse(c.arguments), c.device) << c.label;
}

// Parse can't cover this, as it puts "tolvane" in front; here the option itself stands at index 0.
TEST(CommandLine, ArgumentZeroIsScannedToo) {
  const char* argv[] = {"--device", "A"};
  std::string device = "default";
  ParseCommandLine(device, 2, argv);
  EXPECT_EQ(device, "A") << "argument zero is scanned like the others";
}

TEST(Banner, IsElevenLinesWithTheFixedShape) {
  testing::internal::CaptureStdout();
  WriteBanner();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  // Only text ended by a newline counts as a line: "a\n\nb" gives "a" and "", so a last line left
  // unterminated would make the count below fall short.
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  // Fatal on a mismatch, because the checks below index up to lines[10].
  ASSERT_EQ(lines.size(), 11u) << out;
  EXPECT_EQ(lines[0], "hint: --device <alsa device>");
  EXPECT_NE(lines[1].find("Tolvane"), std::string::npos);
  EXPECT_EQ(lines[2].rfind("  -> ", 0), 0u);
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[5].rfind("    ", 0), 0u);
  // With the prefix check above, this pins the indent at exactly four spaces.
  EXPECT_NE(lines[5][4], ' ');
  EXPECT_EQ(lines[6].rfind("      -> ", 0), 0u);
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8].rfind("    ", 0), 0u);
  EXPECT_EQ(lines[9].rfind("      -> ", 0), 0u);
  EXPECT_EQ(lines[10], "");
}

TEST(Banner, IsWrittenInFullWhenThereIsNoDisplay) {
  TProgramResult r = RunProgram(TOLVANE_PROGRAM, {}, {"DISPLAY=:4711"}, 30);
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_EQ(r.Output.rfind("hint: --device <alsa device>\n", 0), 0u) << r.Output;
  // This link and the blank line after it match the banner's last two lines, so finding them shows
  // it was written to its end.
  EXPECT_NE(r.Output.find("      -> https://www.alsa-project.org/\n\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("cannot open the X display \":4711\""), std::string::npos) << r.Output;
}

}  // namespace
