// The file helpers: reading and writing whole buffers through interruptions, and the
// temporary files that exist only while they are written.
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
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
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

// A process that may not write a file as large as the content: the kernel refuses the
// write and raises SIGXFSZ, which ends the process by default.
int WriteBeyondTheSizeLimit(const std::string& name, bool ignoreTheSignal) {
  pid_t child = fork();
  if (child == 0) {
    if (ignoreTheSignal) signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 100000;
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      close(CreateTemporaryFile(name, Bytes(std::string(300000, 'x'))));
    } catch (const EStreamError& error) {
      _exit(std::string(error.what()) == "Stream write error" ? 3 : 4);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TemporaryFile, AWriteThatFailsOrASignalDuringItLeavesNoName) {
  const std::string name = MakeTestDirectory("temporary-limit") + "/" + TemporaryName;
  EXPECT_EQ(WriteBeyondTheSizeLimit(name, false), 128 + SIGXFSZ) << "the signal still ends the process";
  EXPECT_FALSE(FileExists(name)) << "but only once the name is gone";
  EXPECT_EQ(WriteBeyondTheSizeLimit(name, true), 3) << "a failed write is the stream write error";
  EXPECT_FALSE(FileExists(name));
}

}  // namespace
