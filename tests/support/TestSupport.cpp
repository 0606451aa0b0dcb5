/*
 * Runs programs with their output captured, looks after the tests' scratch folders, and makes or
 * inspects the files, bundles and process state that tests need. A run goes from StartProgram,
 * which leaves the process number and the pipe's reading end in a TRunningProgram, through any
 * calls of WaitForOutput, to FinishProgram, which drains the pipe and collects the exit status.
 * MakeTestDirectory records folders in ScratchFolders, and a GoogleTest listener removes or names
 * them when their test or the whole run ends.
 */
#include "TestSupport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/uBundle.hpp"

extern char** environ;

// Entries of `environment` take the place of inherited variables of the same name, and one without
// '=' only removes its variable: "HOME=/x" replaces HOME, "HOME" alone drops it. If the spawn
// fails, the reason is put in Output, and no process number or descriptor is set.
TRunningProgram StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& mine : environment)
      if (mine.substr(0, mine.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& mine : environment)
    if (mine.find('=') != std::string::npos) env.push_back(mine);

  // argv and envp only point into `program`, `arguments` and `env`, so none of these may change
  // between here and the spawn.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  TRunningProgram running;
  int pipeFds[2];
  // Both ends close on exec, but the copies made on descriptors 1 and 2 do not carry that flag, so
  // the child keeps just those.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return running;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // Only the standard descriptors: one the test runner left open would count against
  // a limit of open files that a test sets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child leads a process group of its own, numbered like the child, so that FinishProgram can
  // kill it together with the processes it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While this process held a writing end too, reading would never report the end of the output.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    running.Output = "spawn failed: " + std::string(std::strerror(spawned));
    return running;
  }
  running.Pid = pid;
  running.OutputFd = pipeFds[0];
  return running;
}

// Reads what is there within `milliseconds`; false once the output has ended.
static bool CollectOutput(TRunningProgram& running, int milliseconds) {
  if (running.OutputFd < 0) return false;
  pollfd p{running.OutputFd, POLLIN, 0};
  // A timeout is not the end of the output, so it counts as still open; the callers watch their
  // own deadlines.
  if (poll(&p, 1, milliseconds) <= 0) return true;
  char buffer[65536];
  ssize_t n = read(running.OutputFd, buffer, sizeof(buffer));
  if (n <= 0) {
    close(running.OutputFd);
    running.OutputFd = -1;
    return false;
  }
  running.Output.append(buffer, std::size_t(n));
  return true;
}

// Searches everything printed since the start, so text that came before the call is found at once.
// Waiting goes in slices of 100 ms, and when the output ends early, what was collected gets a last
// search.
bool WaitForOutput(TRunningProgram& running, const std::string& text, double timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (running.Output.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!CollectOutput(running, 100)) return running.Output.find(text) != std::string::npos;
  }
  return true;
}

// Waits for the output to end, which happens once every process holding the pipe has closed it.
// The exit code is the program's own, 128 plus the number of the signal that ended it (137 after
// the SIGKILL of a timeout), or -1 when there is no process.
TProgramResult FinishProgram(TRunningProgram& running, double timeoutSeconds) {
  TProgramResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (running.OutputFd >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.TimedOut = true;
      // A negative number addresses the whole group that StartProgram set up.
      kill(-running.Pid, SIGKILL);
      close(running.OutputFd);
      running.OutputFd = -1;
      break;
    }
    CollectOutput(running, 200);
  }
  int status = 0;
  if (running.Pid > 0) waitpid(running.Pid, &status, 0);
  result.ExitCode = running.Pid < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.Output = running.Output;
  // The number may be reused once the process has been waited for, so it is forgotten; a second
  // call then gives -1 and signals nothing.
  running.Pid = -1;
  return result;
}

TProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, double timeoutSeconds) {
  TRunningProgram running = StartProgram(program, arguments, environment);
  return FinishProgram(running, timeoutSeconds);
}

// Overwrites four bytes where they stand, so everything behind them keeps its offset. `at` must
// not lie past the end, where replace throws.
void PatchU32(std::string& bytes, std::size_t at, std::uint32_t v) {
  std::string field;
  PutU32(field, v);
  bytes.replace(at, 4, field);
}

// Makes text match literally within a pattern: "a.b" becomes "a\.b".
std::string EscapeRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The scratch folders live in the build tree's test-scratch, each named by its label, the
// test process's number and a count. Each belongs to the test that made it, or to the
// whole run when made outside a test, and goes when that passes; a failure keeps it
// and names it. A death test's child makes its folders inside one of the test
// process's (ScratchOfChildren), as only the test process can tell whether they stay.
struct TScratchFolder {
  std::string Path;
  const testing::TestInfo* Test = nullptr;
};
static std::vector<TScratchFolder> ScratchFolders;
// Read while the statics are set up. A forked child inherits this value while its own getpid()
// differs, which is how InDeathTestChild knows it.
static const pid_t TestProcess = getpid();

static std::string ScratchBase() {
  return (std::filesystem::path(TOLVANE_ASSET_DIR) / "../test-scratch").lexically_normal().string();
}

// The test process's number in the name lets parent and child work out the same path without
// passing it between them.
static std::string ScratchOfChildren(pid_t parent) {
  return ScratchBase() + "/death-test-children-of-" + std::to_string(parent);
}

// A child of a death test: forked from the test process, or started again with the flag
// that names the death test to run.
static bool InDeathTestChild() {
  return getpid() != TestProcess || !GTEST_FLAG_GET(internal_run_death_test).empty();
}

static void RemoveScratch(const std::string& path) {
  // With an error code remove_all does not throw, and a folder that is already gone is no error.
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) std::printf("cannot remove the scratch folder %s: %s\n", path.c_str(), error.message().c_str());
}

// Removes the folders of `test` (of the whole run for null) when it passed, and names
// them when it failed.
static void SettleScratch(const testing::TestInfo* test, bool failed) {
  std::vector<std::string> folders;
  std::vector<TScratchFolder> others;
  for (const TScratchFolder& folder : ScratchFolders) {
    if (folder.Test == test)
      folders.push_back(folder.Path);
    else
      others.push_back(folder);
  }
  ScratchFolders = others;
  // Death tests' children made theirs during a test.
  const std::string children = ScratchOfChildren(TestProcess);
  // A child's own records are lost when it exits, so its folders are looked for on disk, and only
  // at the end of a test.
  if (test != nullptr && FileExists(children)) folders.push_back(children);
  for (const std::string& path : folders) {
    if (failed)
      std::printf("%s failed: its scratch folder is kept: %s\n",
                  test ? (std::string(test->test_suite_name()) + "." + test->name()).c_str() : "the run",
                  path.c_str());
    else
      RemoveScratch(path);
  }
  if (!folders.empty()) std::fflush(stdout);
}

// A skipped test has not failed, so its folders go too. The run counts as failed when any test
// did, which keeps the folders made outside the tests.
class TScratchCleaner : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& test) override { SettleScratch(&test, test.result()->Failed()); }
  void OnTestProgramEnd(const testing::UnitTest& run) override { SettleScratch(nullptr, run.Failed()); }
};

// Every test program that makes scratch folders links this file: the cleaner is in place
// before its first test. GoogleTest owns the listener from here on.
static const bool ScratchCleanerInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new TScratchCleaner);
  return true;
}();

// With the label "show", process 4321 names its first folder show-4321-0. If the folder cannot be
// made, the test is marked as failed but goes on, and the path is returned all the same.
std::string MakeTestDirectory(const std::string& label) {
  static int counter = 0;
  const bool child = InDeathTestChild();
  // A forked child's test process is the one it was forked from; a child started again
  // is the test process's own child.
  const pid_t parent = getpid() != TestProcess ? TestProcess : getppid();
  const std::string folder = child ? ScratchOfChildren(parent) : ScratchBase();
  std::string path = folder + "/" + label + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // A folder of that name was left by an earlier process of the same number.
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (!error) std::filesystem::create_directories(path, error);
  if (error) ADD_FAILURE() << "cannot make the scratch folder " << path << ": " << error.message();
  // current_test_info() is null outside a test, as in SetUpTestSuite, which gives the folder to
  // the whole run. A child records nothing, because its test process settles the folder.
  if (!child) ScratchFolders.push_back({path, testing::UnitTest::GetInstance()->current_test_info()});
  return path;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes can be read by the next
  // one. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::pair<std::string, std::string>> RealResources() {
  std::vector<std::pair<std::string, std::string>> resources;
  std::ifstream manifest(std::string(TOLVANE_ASSET_DIR) + "/manifest.txt");
  for (std::string line; std::getline(manifest, line);) {
    // Splits at the first '=', so later ones stay in the value; lines without one are skipped.
    std::size_t equals = line.find('=');
    if (equals != std::string::npos) resources.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return resources;
}

std::string MakeProgramWithResources(const std::string& directory,
                                     const std::vector<std::pair<std::string, std::string>>& resources) {
  std::string path = directory + "/tolvane";
  WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, path, resources);
  return path;
}

bool BuiltWithSanitizers() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Follows the offset stored 24 bytes before the end of the file to the bundle, then walks its
// entries; the first of the given name wins. Data offsets count from the bundle's start: with the
// bundle at 1000, a stored 200 gives 1200 in the file. Without a match the result is an empty
// entry.
TBundleEntry FindBundleEntry(const std::string& file, const std::string& name) {
  auto at = [&](std::size_t offset) { return reinterpret_cast<const std::uint8_t*>(file.data()) + offset; };
  if (file.size() < 24) return {};
  const std::size_t bundle = std::size_t(GetU64(at(file.size() - 24)));
  std::size_t entry = bundle + 16;
  for (std::uint32_t i = 0; i < GetU32(at(bundle + 8)); ++i) {
    const std::size_t nameLength = GetU32(at(entry));
    // compare cuts the length short at the end of the file, so the lengths are compared as well.
    if (file.compare(entry + EntryNameAt, nameLength, name) == 0 && nameLength == name.size())
      return {entry, bundle + std::size_t(GetU64(at(entry + 16))), std::size_t(GetU64(at(entry + 24)))};
    // Entries differ in length and follow each other without padding, so the name's length leads
    // to the next one.
    entry += EntryNameAt + nameLength;
  }
  return {};
}

// Builds a small frame that declares a large content: each block of up to 128 KiB takes four
// bytes, so 1 MiB of 'x' needs eight blocks, or 32 bytes, besides the header and the closing
// field.
std::string RunLengthFrame(std::uint64_t size) {
  std::string frame;
  PutU32(frame, 0xFD2FB528);
  frame += char(0xE4);  // an 8-byte content size, one segment, a checksum at the end
  PutU64(frame, size);
  constexpr std::uint64_t LargestBlock = 128 << 10;
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t block = std::min(left, LargestBlock);
    left -= block;
    // Three bytes: the last-block flag, the type (1, one byte repeated) and the size.
    const std::uint32_t header = std::uint32_t(block << 3 | 1 << 1 | (left == 0 ? 1 : 0));
    // The header goes lowest byte first: a full block that is not the last gives 131072 << 3 | 2 =
    // 0x100002, written as 02 00 10 and then the byte to repeat.
    frame += {char(header & 0xFF), char(header >> 8 & 0xFF), char(header >> 16 & 0xFF), 'x'};
  }
  PutU32(frame, 0);
  return frame;
}

// The address and thread sanitizers reserve huge stretches of address space for their own records,
// so a limit just above the current size would not measure the program.
bool AddressSpaceCanBeLimited() { return !BuiltWithSanitizers(); }

// Allows `bytes` more than the process has mapped now. The hard limit comes down too, which an
// unprivileged process cannot undo, so call this in a process that is meant to end, such as a
// death test's child.
void LeaveAddressSpace(std::size_t bytes) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) != 0) continue;
    rlimit limit{};
    // VmSize is given in kB: 20000 kB and 1048576 bytes to spare make a limit of 21528576. stoull
    // skips the blanks before the number and stops at the unit.
    limit.rlim_cur = limit.rlim_max = rlim_t(std::stoull(line.substr(7))) * 1024 + bytes;
    setrlimit(RLIMIT_AS, &limit);
  }
}

bool HaveServer(const char* variable) {
  const char* value = std::getenv(variable);
  // A variable that is set but empty counts as no server.
  return value != nullptr && *value != '\0';
}

// Any value that is not empty turns this on, even "0".
bool ServersRequired() { return HaveServer("TOLVANE_REQUIRE_SERVERS"); }

TTemporaryFilesLock::TTemporaryFilesLock() {
  // Closing on exec matters here: a program started meanwhile would otherwise inherit the
  // descriptor and keep the lock after this object is gone.
  FFile = open((ExecutableDirectory() + "temporary-files.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Waits until the holder lets go. The lock belongs to the opened file, so a second lock object
  // in the same process would wait for the first as well.
  if (FFile >= 0) flock(FFile, LOCK_EX);
}

TTemporaryFilesLock::~TTemporaryFilesLock() {
  // Closing releases the lock. The file stays, so that everyone locks the same one.
  if (FFile >= 0) close(FFile);
}

std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> files;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') files.push_back(directory + "/" + entry->d_name);
    closedir(dir);
  }
  // readdir gives no particular order; sorting makes the result comparable.
  std::sort(files.begin(), files.end());
  return files;
}

// Creations are queued from here on, so make the watch before starting what creates the files. If
// it cannot be set up, FFd stays at -1 and Wait returns an empty string at once.
TCreationWatch::TCreationWatch(const std::string& directory) {
  FFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (FFd >= 0 && inotify_add_watch(FFd, directory.c_str(), IN_CREATE) < 0) {
    close(FFd);
    FFd = -1;
  }
}

TCreationWatch::~TCreationWatch() {
  if (FFd >= 0) close(FFd);
}

// Gives the first of `names` to be created, or an empty string when the time is up. Only creations
// count, not files renamed into the directory, and events read along with the match are not kept
// for a later call.
std::string TCreationWatch::Wait(const std::vector<std::string>& names, double timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  alignas(inotify_event) char buffer[4096];
  while (FFd >= 0 && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(FFd, buffer, sizeof(buffer));
    // The descriptor does not block, so an empty queue fails at once, and poll then waits at most
    // 100 ms before the deadline is checked again.
    if (n <= 0) {
      pollfd p{FFd, POLLIN, 0};
      poll(&p, 1, 100);
      continue;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (std::find(names.begin(), names.end(), name) != names.end()) return name;
      // `len` includes the zero bytes that pad the name, so it, and not the name's length, leads
      // to the next event.
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  return "";
}

// Each mask has bit n - 1 set for a blocked signal n, so SIGTERM (15) shows as 0x4000. A process
// that is gone gives an empty list.
std::vector<TThreadSignals> BlockedSignalsOfThreads(int pid) {
  std::vector<TThreadSignals> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(dir)) {
      // Thread folders are named by number; this passes over "." and "..".
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      TThreadSignals thread;
      thread.Id = std::atoi(entry->d_name);
      std::ifstream status(tasks + "/" + entry->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:\t", 0) == 0) thread.Name = line.substr(6);
        if (line.rfind("SigBlk:", 0) == 0) thread.Blocked = std::stoull(line.substr(7), nullptr, 16);
      }
      threads.push_back(thread);
    }
    closedir(dir);
  }
  std::sort(threads.begin(), threads.end(), [](const TThreadSignals& a, const TThreadSignals& b) { return a.Id < b.Id; });
  return threads;
}
