// The file helpers: reading and writing whole buffers through interruptions, and the
// temporary files that exist only while they are written.
#include <GL/gl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "display/uGLX.hpp"
#include "engine/uFiles.hpp"

namespace {

const char* const TemporaryName = "quendel-epic-tolvane-temp-font.ttf";

TUInt8DynArray Bytes(const std::string& text) {
  auto owner = std::make_shared<const std::string>(text);
  return TUInt8DynArray(owner, reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size());
}

std::string ReadAll(int fd) {
  std::string bytes(1 << 20, '\0');
  ssize_t n = ReadFully(fd, bytes.data(), bytes.size());
  bytes.resize(n < 0 ? 0 : std::size_t(n));
  return bytes;
}

// ---------------------------------------------------------------------------------
// Reads and writes that signals interrupt

void Interrupted(int) {}

// Interrupts the calling thread's blocking calls every 200 microseconds while it lives:
// a handler without SA_RESTART makes each such call return early or fail with EINTR.
class TInterruptions {
 public:
  TInterruptions() {
    struct sigaction action {};
    action.sa_handler = Interrupted;
    sigaction(SIGALRM, &action, &FPrevious);
    itimerval every{{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~TInterruptions() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &FPrevious, nullptr);
  }
  TInterruptions(const TInterruptions&) = delete;
  TInterruptions& operator=(const TInterruptions&) = delete;

 private:
  struct sigaction FPrevious {};
};

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char(i * 31 + (i >> 10));
  return bytes;
}

TEST(FullReadsAndWrites, GoOnThroughInterruptionsAndPartialTransfersUntilTheEnd) {
  // Timer signals go to the process; the helper threads must not take them.
  sigset_t alarm, previous;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  const std::string content = Pattern(4 << 20);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  // A writer that hands the bytes over in small pieces, pausing between them.
  pthread_sigmask(SIG_BLOCK, &alarm, &previous);
  std::thread writer([&] {
    for (std::size_t at = 0; at < content.size(); at += 100000) {
      write(fds[1], content.data() + at, std::min<std::size_t>(100000, content.size() - at));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    close(fds[1]);
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::string read(content.size() + 100, '\0');
  ssize_t got = 0;
  {
    TInterruptions interruptions;
    got = ReadFully(fds[0], read.data(), read.size());
  }
  writer.join();
  EXPECT_EQ(got, ssize_t(content.size())) << "all bytes, then the end of the pipe";
  read.resize(got < 0 ? 0 : std::size_t(got));
  EXPECT_TRUE(read == content);
  close(fds[0]);

  // A reader that drains slowly, so that writes are cut short and interrupted.
  ASSERT_EQ(pipe(fds), 0);
  std::string drained;
  pthread_sigmask(SIG_BLOCK, &alarm, &previous);
  std::thread reader([&] {
    char buffer[50000];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) {
      drained.append(buffer, std::size_t(n));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  bool written = false;
  {
    TInterruptions interruptions;
    written = WriteFully(fds[1], content.data(), content.size());
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(written);
  EXPECT_TRUE(drained == content);

  // Failures are told apart from the end.
  char byte = 0;
  errno = 0;
  EXPECT_EQ(ReadFully(-1, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  int readOnly = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(WriteFully(readOnly, "x", 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(ReadFully(readOnly, &byte, 1), 0) << "the end of the file";
  close(readOnly);
}

// ---------------------------------------------------------------------------------
// Temporary files

struct TStandingCase {
  const char* label;
  // Puts something at `name`; anything it points to lies in `outside`.
  void (*prepare)(const std::string& name, const std::string& outside);
};

void Leftover(const std::string& name, const std::string&) {
  WriteFile(name, "a longer leftover of an earlier run, readable by all");
  chmod(name.c_str(), 0644);
}
void SymbolicLink(const std::string& name, const std::string& outside) {
  ASSERT_EQ(symlink(outside.c_str(), name.c_str()), 0);
}
void DanglingLink(const std::string& name, const std::string& outside) {
  ASSERT_EQ(symlink((outside + ".absent").c_str(), name.c_str()), 0);
}
void HardLink(const std::string& name, const std::string& outside) {
  ASSERT_EQ(link(outside.c_str(), name.c_str()), 0);
}
void Fifo(const std::string& name, const std::string&) { ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); }

TEST(TemporaryFile, WritesAFreshPrivateFileWhoseNameIsGoneOnceWritten) {
  const std::vector<TStandingCase> cases = {
      {"nothing", nullptr},          {"a leftover file", Leftover}, {"a symbolic link", SymbolicLink},
      {"a dangling link", DanglingLink}, {"a hard link", HardLink},  {"a fifo", Fifo},
  };
  for (const TStandingCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string directory = MakeTestDirectory("temporary-file");
    const std::string outside = MakeTestDirectory("temporary-file-outside") + "/keep.txt";
    WriteFile(outside, "the user's own file");
    chmod(outside.c_str(), 0644);
    const std::string name = directory + "/" + TemporaryName;
    if (c.prepare) c.prepare(name, outside);

    int fd = CreateTemporaryFile(name, Bytes("fresh content"));
    ASSERT_GE(fd, 0);
    // What the name held while the file was written: a new inode, owner only.
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u) << "the name is removed as soon as the bytes are written";
    EXPECT_EQ(ReadAll(fd), "fresh content") << "read back from the start";
    close(fd);

    EXPECT_FALSE(FileExists(name));
    EXPECT_EQ(ReadFile(outside), "the user's own file");
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

TEST(TemporaryFile, ANameThatCannotBeMadeIsRefusedWithOneLine) {
  const std::string directory = MakeTestDirectory("temporary-refused");
  const std::string blocked = directory + "/" + TemporaryName;
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  WriteFile(blocked + "/inside", "kept");
  const std::string missing = directory + "/absent/" + TemporaryName;
  // Longer than a path may be, though every name in it is short enough.
  std::string tooLong = directory;
  while (tooLong.size() < 4200) tooLong += "/" + std::string(200, 'd');
  tooLong += "/" + std::string(TemporaryName);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {blocked, "File exists"},
      {missing, "No such file or directory"},
      {tooLong, "File name too long"},
  };
  for (const auto& [path, reason] : cases) {
    try {
      close(CreateTemporaryFile(path, Bytes("content")));
      ADD_FAILURE() << path << ": created";
    } catch (const EStreamError& error) {
      EXPECT_EQ(std::string(error.what()), "Unable to create file \"" + path + "\": " + reason);
    }
  }
  EXPECT_EQ(ReadFile(blocked + "/inside"), "kept") << "a directory at the name stays as it was";
}

// Two copies of the program started together in one directory.
TEST(TemporaryFile, TwoWritersAtOneNameEachReadBackTheirOwnBytes) {
  const std::string name = MakeTestDirectory("temporary-two") + "/" + TemporaryName;
  std::atomic<int> wrong{0}, failed{0};
  auto writer = [&](char fill) {
    // Sizes that differ, so that a file cut or written by the other shows.
    const std::string mine(fill == 'a' ? 300000 : 200000, fill);
    const TUInt8DynArray content = Bytes(mine);
    for (int i = 0; i < 200; ++i) {
      try {
        int fd = CreateTemporaryFile(name, content);
        if (ReadAll(fd) != mine) ++wrong;
        close(fd);
      } catch (const EStreamError&) {
        ++failed;
      }
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(FileExists(name));
}

// What `body` does in a child process: its exit code (128 + signal when a signal ended
// it) and what it wrote to standard output.
struct TChildResult {
  int ExitCode = -1;
  std::string Output;
};
TChildResult InChild(const std::function<int()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    int code = body();
    std::fflush(stdout);
    _exit(code);
  }
  close(fds[1]);
  TChildResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) result.Output.append(buffer, std::size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// 3 for the stream write error, 4 for another error, 0 when the file was made.
int CreateAndReport(const std::string& name, const TUInt8DynArray& content) {
  try {
    close(CreateTemporaryFile(name, content));
  } catch (const EStreamError& error) {
    return std::string(error.what()) == "Stream write error" ? 3 : 4;
  }
  return 0;
}

// A process that may not write a file as large as the content (ulimit -f): the kernel
// refuses the write and raises SIGXFSZ, which would end the process without a word.
TEST(TemporaryFile, AWriteBeyondTheFileSizeLimitFailsWithALineAndLeavesNoName) {
  const std::string name = MakeTestDirectory("temporary-limit") + "/" + TemporaryName;
  TChildResult result = InChild([&] {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 100000;
    setrlimit(RLIMIT_FSIZE, &limit);
    return CreateAndReport(name, Bytes(std::string(300000, 'x')));
  });
  EXPECT_EQ(result.ExitCode, 3) << "a failed write is the stream write error";
  EXPECT_EQ(result.Output, "[uFiles] ERROR: cannot write " + name + ": File too large\n");
  EXPECT_FALSE(FileExists(name));
  struct sigaction now {};
  sigaction(SIGXFSZ, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the signal's action stays as it was";
}

// A signal that ends the process, sent by a timer a millisecond into the write of 64 MiB:
// it takes effect, but only once the name is gone.
TEST(TemporaryFile, ASignalDuringTheWriteEndsTheProcessOnlyOnceTheNameIsGone) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"SIGHUP", SIGHUP},   {"SIGTERM", SIGTERM},     {"SIGUSR1", SIGUSR1},   {"SIGUSR2", SIGUSR2},
      {"SIGALRM", SIGALRM}, {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},   {"SIGIO", SIGIO},
      {"SIGPWR", SIGPWR},   {"SIGRTMIN", SIGRTMIN},   {"SIGRTMAX", SIGRTMAX},
  };
  const TUInt8DynArray content = Bytes(std::string(64 << 20, 'x'));
  for (const auto& [label, number] : cases) {
    SCOPED_TRACE(label);
    const std::string name = MakeTestDirectory("temporary-signal") + "/" + TemporaryName;
    TChildResult result = InChild([&, number = number] {
      sigevent event{};
      event.sigev_notify = SIGEV_SIGNAL;
      event.sigev_signo = number;
      timer_t timer{};
      itimerspec soon{{0, 0}, {0, 1000000}};
      if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 || timer_settime(timer, 0, &soon, nullptr) != 0) return 5;
      return CreateAndReport(name, content);
    });
    EXPECT_EQ(result.ExitCode, 128 + number) << "the signal still ends the process, in the write";
    EXPECT_FALSE(FileExists(name));
  }
}

// The mask above is the calling thread's: it holds the signals back from the process
// only while no other thread would take them. When the assets load, GL's workers are
// the only other threads.
TEST(TemporaryFile, WhileTheAssetsLoadNoOtherThreadTakesASignal) {
  REQUIRE_SERVER("DISPLAY");
  testing::internal::CaptureStdout();
  TTolvaneDisplay display;
  testing::internal::GetCapturedStdout();
  // A little drawing, so that GL has started whatever workers it keeps.
  glBegin(GL_QUADS);
  glVertex2d(-1, -1), glVertex2d(1, -1), glVertex2d(1, 1), glVertex2d(-1, 1);
  glEnd();
  glFinish();
  const std::string self = std::to_string(gettid());
  DIR* tasks = opendir("/proc/self/task");
  ASSERT_NE(tasks, nullptr);
  int others = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || self == entry->d_name) continue;
    ++others;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string blocked;
    std::istringstream status(ReadFile(task + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
    const unsigned long long mask = std::stoull(blocked, nullptr, 16);
    // Between the classic signals and the real-time ones lie the C library's own two.
    for (int number = 1; number <= SIGRTMAX; number = number == SIGSYS ? SIGRTMIN : number + 1) {
      if (number == SIGKILL || number == SIGSTOP || number == SIGSEGV || number == SIGBUS || number == SIGFPE ||
          number == SIGILL || number == SIGTRAP || number == SIGSYS)
        continue;
      EXPECT_TRUE(mask >> (number - 1) & 1) << ReadFile(task + "/comm") << " takes signal " << number;
    }
  }
  closedir(tasks);
  std::printf("%d other threads, each blocking every signal it could take\n", others);
}

}  // namespace
