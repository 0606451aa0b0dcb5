// The commands as a user runs them, on the build they belong to: a signal sent to the
// script alone ends what it started at once, and a misused option is blamed by its own
// name. The commands build incrementally first: only the targets they need, named in
// TOLVANE_TARGETS.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.hpp"

namespace {

const std::string Build = std::filesystem::canonical(std::string(TOLVANE_ASSET_DIR) + "/..").string();

std::string Command(const std::string& name) { return std::string(TOLVANE_SOURCE_DIR) + "/scripts/" + name; }

// The processes whose parent is `parent`.
std::vector<int> ChildrenOf(int parent) {
  std::vector<int> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
      // "pid (name) state ppid ...": the name may hold spaces and parentheses.
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
        children.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  return children;
}

// True when the process has ended (or is only waiting to be reaped), within `seconds`.
bool Ended(int pid, double seconds) {
  for (int i = 0; i <= int(seconds * 20); ++i) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) return true;
    usleep(50000);
  }
  return false;
}

TEST(Commands, ASignalToTheScriptAloneEndsWhatItStartedAtOnce) {
  REQUIRE_SERVER("DISPLAY");
  struct TCase {
    const char* label;
    std::string command;
    std::vector<std::string> arguments;  // "<video>" is an output that exists already
    std::string targets;
    std::string started;  // what the output shows once the command's program runs
  };
  const std::vector<TCase> cases = {
      {"scripts/capture.sh, SIGTERM", "capture.sh", {"--size", "320x180", "--out", "<video>"}, "tolvane-capture",
       "tolvane-capture: capturing"},
      {"scripts/run.sh on a display, SIGTERM", "run.sh", {"--no-record", "--", "--device", "null"}, "tolvane",
       "Tolvane - a sunset voyage"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = MakeTestDirectory("commands-signal");
    const std::string video = dir + "/video.mp4";
    WriteFile(video, "the last video");
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments)
      if (argument == "<video>") argument = video;
    TRunningProgram running =
        StartProgram(Command(c.command), arguments, {"TOLVANE_BUILD=" + Build, "TOLVANE_TARGETS=" + c.targets});
    ASSERT_TRUE(WaitForOutput(running, c.started, 120)) << running.Output;
    const std::vector<int> started = ChildrenOf(running.Pid);
    ASSERT_FALSE(started.empty());
    kill(running.Pid, SIGTERM);
    TProgramResult result = FinishProgram(running, 5);
    EXPECT_FALSE(result.TimedOut) << "the script waited for its program to finish";
    EXPECT_EQ(result.ExitCode, 130) << result.Output;
    for (int pid : started) {
      EXPECT_TRUE(Ended(pid, 2)) << "process " << pid << " runs on: " << ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      kill(pid, SIGKILL);
    }
    EXPECT_EQ(ReadFile(video), "the last video");
    std::vector<std::string> entries;
    if (DIR* folder = opendir(dir.c_str())) {
      while (dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.') entries.push_back(entry->d_name);
      closedir(folder);
    }
    EXPECT_EQ(entries, std::vector<std::string>{"video.mp4"});
  }
}

TEST(Commands, AnOptionWithoutItsValueIsBlamedByItsName) {
  REQUIRE_SERVER("DISPLAY");
  TProgramResult result =
      RunProgram(Command("capture.sh"), {"--out"}, {"TOLVANE_BUILD=" + Build, "TOLVANE_TARGETS=tolvane-capture"}, 120);
  EXPECT_EQ(result.ExitCode, 2) << result.Output;
  EXPECT_NE(result.Output.find("tolvane-capture: --out needs a value; usage: "), std::string::npos) << result.Output;
}

}  // namespace
