// Helpers shared by the tests: running a program and capturing what it prints,
// building programs with bundles of our choosing, and the servers of the bench.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "scene/uShared.hpp"

struct TProgramResult {
  int ExitCode = -1;   // the exit status, or 128 + signal when a signal ended it
  std::string Output;  // standard output and standard error, interleaved as written
  bool TimedOut = false;
};

// Runs `program` with `arguments`, with `environment` entries (NAME=VALUE) added to
// or replacing the test's own, and kills it after `timeoutSeconds`. It inherits no
// descriptor but standard input, and its output and error go into one pipe.
TProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment = {},
                          double timeoutSeconds = 60);

// A program started in the background, whose output is collected while it runs.
struct TRunningProgram {
  int Pid = -1;
  int OutputFd = -1;
  std::string Output;
};
TRunningProgram StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment = {});
// Collects output until `text` has appeared (true) or the program ended or
// `timeoutSeconds` passed (false).
bool WaitForOutput(TRunningProgram& running, const std::string& text, double timeoutSeconds);
// Collects the rest of the output and the exit code; kills the program after
// `timeoutSeconds`.
TProgramResult FinishProgram(TRunningProgram& running, double timeoutSeconds);

// The binary fixtures (bundles, pictures, songs) are written with PutU16, PutU32 and
// PutU64 of scene/uShared.hpp. This overwrites the four bytes at `at` with `v`.
void PatchU32(std::string& bytes, std::size_t at, std::uint32_t v);

// `text` as a regular expression that matches it literally (for death tests).
std::string EscapeRegex(const std::string& text);

// A fresh scratch folder under the build tree (test-scratch). It is removed when the
// test that made it ends passed or skipped (one made outside a test: when the whole run
// ends so), and kept, with a line that names it, when that failed.
std::string MakeTestDirectory(const std::string& label);

// Writes `bytes` to `path`.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// The names and paths of the real program's resources, as the build made them.
std::vector<std::pair<std::string, std::string>> RealResources();

// Writes a program with the given resources (name, path) into `directory` and returns
// its path.
std::string MakeProgramWithResources(const std::string& directory,
                                     const std::vector<std::pair<std::string, std::string>>& resources);

// Where the resource `name` lies in the bytes of a program file with a bundle (the
// layout of engine/uBundle.hpp), as offsets into those bytes: its table entry and its
// stored bytes. Entry is 0 when the bundle has no such resource.
struct TBundleEntry {
  std::size_t Entry = 0;
  std::size_t Stored = 0;
  std::size_t StoredSize = 0;
};
TBundleEntry FindBundleEntry(const std::string& file, const std::string& name);
// The fields of a table entry, from its start.
inline constexpr std::size_t EntryStorageAt = 12, EntrySizeAt = 32, EntryChecksumAt = 40, EntryNameAt = 48;

// A zstd frame of run-length blocks that says it holds `size` bytes, with an 8-byte
// content size in its header: about one stored byte for every 32768 it claims, so that
// a size no memory holds fits in a small file. Its own checksum is left zero.
std::string RunLengthFrame(std::uint64_t size);

// Limits the address space of the process (RLIMIT_AS) to what it has mapped now and
// `bytes` more, so that a larger allocation after this fails. Not under a sanitizer,
// whose own allocator aborts instead: tests then skip.
bool AddressSpaceCanBeLimited();
// True in the sanitizers' builds.
bool BuiltWithSanitizers();
void LeaveAddressSpace(std::size_t bytes);

// Skips the test when a server that the test command starts is missing (its variable
// is unset or empty), unless TOLVANE_REQUIRE_SERVERS is set, when it fails. The servers:
// "DISPLAY", X with a window manager; "TOLVANE_BARE_DISPLAY", X without one;
// "TOLVANE_SOUND_SERVER", PulseAudio with its null sink "demo" (ALSA "default" routes
// to it).
#define REQUIRE_SERVER(variable)                          \
  do {                                                    \
    if (!HaveServer(variable)) {                          \
      if (ServersRequired()) FAIL() << "no " << variable; \
      GTEST_SKIP() << "no " << variable;                  \
    }                                                     \
  } while (0)
bool HaveServer(const char* variable);
bool ServersRequired();

// Skips the test when a tool the test starts itself is missing, unless the servers are
// required (the test command installs them).
#define REQUIRE_TOOL(path)                                    \
  do {                                                        \
    if (access(path, X_OK) != 0) {                            \
      if (ServersRequired()) FAIL() << path << " is missing"; \
      GTEST_SKIP() << path << " is missing";                  \
    }                                                         \
  } while (0)

// The program's temporary files have fixed names beside the executable, and every test
// binary lives in the same directory: a test process that makes one (loading a font or
// a song in-process) holds this lock meanwhile, as ctest runs tests side by side.
class TTemporaryFilesLock {
 public:
  TTemporaryFilesLock();
  ~TTemporaryFilesLock();
  TTemporaryFilesLock(const TTemporaryFilesLock&) = delete;
  TTemporaryFilesLock& operator=(const TTemporaryFilesLock&) = delete;

 private:
  int FFile = -1;
};

// Death tests match standard error; the program writes its messages to standard
// output. Run `statement` with standard output sent to standard error.
#define STDOUT_TO_STDERR(statement) \
  do {                              \
    std::fflush(stdout);            \
    dup2(2, 1);                     \
    std::setvbuf(stdout, nullptr, _IONBF, 0); \
    statement;                      \
  } while (0)

// The paths of the entries of `directory` whose names do not begin with ".", sorted.
std::vector<std::string> FilesIn(const std::string& directory);

// Watches a directory for new names from its construction on, so that a test can act
// the moment a file appears (a signal sent as a temporary file is made).
class TCreationWatch {
 public:
  explicit TCreationWatch(const std::string& directory);
  ~TCreationWatch();
  TCreationWatch(const TCreationWatch&) = delete;
  TCreationWatch& operator=(const TCreationWatch&) = delete;

  // Waits until a file of one of `names` has been created, and returns its name; empty
  // when none was within `timeoutSeconds`.
  std::string Wait(const std::vector<std::string>& names, double timeoutSeconds);

 private:
  int FFd = -1;
};

// A thread of a process, and the signals it blocks (SigBlk of its status): bit N - 1
// stands for signal N.
struct TThreadSignals {
  int Id = 0;
  std::string Name;
  std::uint64_t Blocked = 0;
};
std::vector<TThreadSignals> BlockedSignalsOfThreads(int pid);
