#include "uEncoderProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/uFiles.hpp"
#include "uCaptureOptions.hpp"
#include "uEncoderFailure.hpp"
#include "uInterrupt.hpp"

extern char** environ;

// ffmpeg allocates a packet of a whole frame for every frame, in the arena of its input
// thread, and glibc gives the memory back to the system as soon as it is freed: every
// frame then faults megabytes of fresh pages in, which is slow on a virtual machine.
// One arena and high thresholds keep the memory for the next frame. Measured at
// 1920x1080: ffmpeg's processor time per frame falls from about 23 ms to 17 ms.
static constexpr const char* EncoderMemory =
    "glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456";
// ffmpeg runs this much nicer than the capture: drawing goes first whenever it can run
// and the encoder takes the time it leaves, such as the moments the drawing threads
// wait for each other at the end of a frame or the picture is read back.
static constexpr int EncoderNiceness = 10;

// The process group of the running ffmpeg, for the ends that leave through exit()
// (Xlib ends the process so when the X server goes away): it is killed before the
// unfinished file is removed, so that nothing writes to it any more.
static pid_t RunningEncoder = 0;

static void StopRunningEncoderAtExit() {
  if (RunningEncoder > 0) kill(-RunningEncoder, SIGKILL);
}

// As a shell takes a command: a regular file (through any links) that may be executed.
// A folder or a file without the right to run it is passed over for the next in PATH.
static bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string FindEncoder() {
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t at = 0; at <= folders.size();) {
    std::size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    // An empty entry is the current folder.
    const std::string candidate = (end > at ? folders.substr(at, end - at) : std::string(".")) + "/ffmpeg";
    if (IsExecutableFile(candidate)) return candidate;
    at = end + 1;
  }
  return "";
}

// The capture's environment, with the memory settings for ffmpeg added to any the user
// gave.
static std::vector<std::string> EncoderEnvironment() {
  std::vector<std::string> environment;
  std::string tunables = std::string("GLIBC_TUNABLES=") + EncoderMemory;
  for (char** entry = environ; *entry; ++entry) {
    const std::string setting = *entry;
    if (setting.rfind("GLIBC_TUNABLES=", 0) == 0)
      tunables = setting + ":" + EncoderMemory;
    else
      environment.push_back(setting);
  }
  environment.push_back(tunables);
  return environment;
}

static std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child: `fd` as descriptor `target`, kept open across exec (dup2 onto itself
// would leave its close-on-exec flag).
static bool MoveDescriptor(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// The child between fork and exec: only calls that are safe after fork in a process
// with threads. A failure is reported as its errno through `report`.
[[noreturn]] static void BecomeEncoder(pid_t parent, const char* program, char* const* argv, char* const* envp,
                                       int video, int sound, int log, int report) {
  // A process group of its own: Ctrl-C on the terminal reaches the capture, which then
  // stops ffmpeg itself.
  setpgid(0, 0);
  // Killed when the capture ends, even by SIGKILL. The signal comes when the thread that
  // started it ends: the main thread, which lives until the process ends.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  int error = 0;
  if (!MoveDescriptor(log, 2) || !MoveDescriptor(video, 0) || !MoveDescriptor(sound, 3)) error = errno;
  // The capture ignores SIGPIPE and holds signals back on its threads; ffmpeg gets the
  // defaults.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + EncoderNiceness);
  if (error == 0) {
    execve(program, argv, envp);
    error = errno;
  }
  WriteFully(report, &error, sizeof(error));
  _exit(127);
}

void TEncoderProcess::Start(const std::vector<std::string>& arguments, int video, int sound, int log) {
  const std::string program = FindEncoder();
  if (program.empty()) throw EncoderMissing();
  std::vector<std::string> argumentTexts{"ffmpeg"};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = EncoderEnvironment();
  const std::vector<char*> argv = Pointers(argumentTexts), envp = Pointers(environment);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw StartFailure(program, errno);
  static const bool registered = std::atexit(StopRunningEncoderAtExit) == 0;
  (void)registered;

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) BecomeEncoder(parent, program.c_str(), argv.data(), envp.data(), video, sound, log, report[1]);
  const int forkError = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    throw StartFailure(program, forkError);
  }
  FPid = pid;
  RunningEncoder = pid;
  // Also here, so that no signal to the group can come before the child has set it.
  setpgid(pid, pid);
  // Nothing comes when exec worked: the report's end closes with it.
  int error = 0;
  const ssize_t got = ReadFully(report[0], &error, sizeof(error));
  close(report[0]);
  if (got == ssize_t(sizeof(error))) {
    Stop();
    throw StartFailure(program, error);
  }
}

bool TEncoderProcess::WaitWhileMoving(int& status, double patience, const std::function<bool()>& moving) {
  const auto limit = std::chrono::duration<double>(patience);
  auto lastMove = std::chrono::steady_clock::now();
  for (;;) {
    const pid_t waited = waitpid(FPid, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited != 0) {
      FPid = -1;
      RunningEncoder = 0;
      // Lost (none of ours to wait for) counts as a failure: exit code 255.
      if (waited < 0) status = 255 << 8;
      return true;
    }
    StopWhenInterrupted();
    const auto now = std::chrono::steady_clock::now();
    if (moving && moving()) lastMove = now;
    if (patience >= 0 && now - lastMove > limit) return false;
    usleep(10000);
  }
}

int TEncoderProcess::Wait(double patience) {
  int status = 0;
  if (WaitWhileMoving(status, patience, {})) return status;
  kill(-FPid, SIGKILL);
  // and waits for the end it cannot refuse
  WaitWhileMoving(status, -1, {});
  return status;
}

void TEncoderProcess::Stop() {
  if (FPid <= 0) return;
  // The whole group: nothing may keep the pipes open.
  kill(-FPid, SIGKILL);
  while (waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
  }
  FPid = -1;
  RunningEncoder = 0;
}

TEncoderProcess::~TEncoderProcess() { Stop(); }
