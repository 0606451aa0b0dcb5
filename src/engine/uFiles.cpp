#include "engine/uFiles.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

std::string ExecutablePath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) throw EFileError("[uFiles] ERROR: cannot find the running executable: " +
                               std::string(std::strerror(errno)));
  return std::string(path, std::size_t(n));
}

std::string ExecutableDirectory() {
  std::string path = ExecutablePath();
  return path.substr(0, path.rfind('/') + 1);
}

ssize_t ReadFully(int fd, void* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, static_cast<char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += std::size_t(n);
  }
  return ssize_t(done);
}

bool WriteFully(int fd, const void* buffer, std::size_t count) {
  const char* at = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = write(fd, at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A file that takes nothing more.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    at += n;
    count -= std::size_t(n);
  }
  return true;
}

// What the program opens at most at once beside the standard descriptors and the X
// connection: GL's driver files, ALSA's configuration files, the sound server's socket
// and its wake-up pipes. With fewer free, a failure there is most likely for want of them.
static constexpr rlim_t FewestFreeDescriptors = 16;
// Above this limit the descriptors are not counted: there are always enough.
static constexpr rlim_t CountedLimit = 1024;

std::string DescriptorShortage() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > CountedLimit)
    return "";
  // Counted one by one: listing /proc/self/fd would need a descriptor of its own.
  rlim_t open = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd)
    if (fcntl(int(fd), F_GETFD) != -1) ++open;
  if (limit.rlim_cur >= open + FewestFreeDescriptors) return "";
  return "the process may have only " + std::to_string(limit.rlim_cur) + " files open at once (ulimit -n), and " +
         std::to_string(open) + " are open";
}

std::string ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EFileError("cannot open " + path + ": " + std::strerror(errno));
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ReadFully(fd, buffer, sizeof(buffer));
    if (n < 0) {
      int readError = errno;
      close(fd);
      throw EFileError("cannot read " + path + ": " + std::strerror(readError));
    }
    bytes.append(buffer, std::size_t(n));
    if (std::size_t(n) < sizeof(buffer)) break;
  }
  close(fd);
  return bytes;
}

void WriteAll(int fd, const std::string& bytes, const std::string& path) {
  if (!WriteFully(fd, bytes.data(), bytes.size()))
    throw EFileError("cannot write " + path + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------------------------
// Temporary files

// Another copy of the program may create the name between our removal and our
// creation; each attempt takes the name from whoever holds it.
static constexpr int CreateAttempts = 5;

// Every signal but the synchronous fault signals, which the process raises against
// itself (a bad address, a bad instruction) and which cannot wait: blocking them would
// leave the kernel to end the process anyway. Of the others, every one whose default
// action ends the process (SIGHUP, SIGINT, SIGTERM, SIGUSR1/2, SIGALRM, SIGPROF, SIGIO,
// SIGPWR, the real-time signals, ...) waits until the name is gone; SIGKILL and SIGSTOP
// cannot be held back by anyone.
//
// The mask is the calling thread's alone, and that is enough: a signal sent to the
// process goes to a thread that does not block it, and every other thread blocks these
// for its whole life. The program's own threads (the bundle's read-ahead, the playback)
// are started under TSignalsHeldBack, and GL's workers, the only others while the
// assets load, are started by Mesa with every signal blocked.
sigset_t SignalsToHoldBack() {
  sigset_t signals;
  sigfillset(&signals);
  for (int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&signals, number);
  return signals;
}

TSignalsHeldBack::TSignalsHeldBack() {
  sigset_t holdBack = SignalsToHoldBack();
  pthread_sigmask(SIG_BLOCK, &holdBack, &FPrevious);
}

TSignalsHeldBack::~TSignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &FPrevious, nullptr); }

// A write beyond the size a process may write (ulimit -f) fails with EFBIG and raises
// SIGXFSZ at the writing thread. Held back here, that signal would end the process
// without a word once released: it is taken off again, and the failure is reported.
static void DiscardSizeSignal() {
  sigset_t size;
  sigemptyset(&size);
  sigaddset(&size, SIGXFSZ);
  timespec now{};
  while (sigtimedwait(&size, nullptr, &now) == SIGXFSZ) {
  }
}

// Makes a new file at `path`, taking the name from whoever holds it. Only the name goes:
// a link's target, or a file another copy still reads through its descriptor, stays as
// it is. O_EXCL makes a new file, O_NOFOLLOW refuses a link that appears meanwhile.
// Returns the descriptor, or -1 with errno set.
static int CreateExclusively(const std::string& path) {
  int fd = -1;
  for (int attempt = 0; attempt < CreateAttempts && fd < 0; ++attempt) {
    unlink(path.c_str());
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

// Creation failures that mean the folder is not ours to write (an installed program).
static bool IsUnwritableFolder(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A fresh folder of the user's own (mode 0700, a name nobody else holds) under the user's
// runtime folder, else the temporary folder, else /tmp; relative paths in the variables
// are ignored, as XDG's base directory rules ask. Empty, with `error` set, when none can be made.
static std::string MakePrivateFolder(int& error) {
  error = ENOENT;
  const char* const bases[] = {std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"), "/tmp"};
  for (const char* base : bases) {
    if (!base || base[0] != '/') continue;
    std::string pattern = std::string(base) + "/tolvane-XXXXXX";
    if (mkdtemp(pattern.data())) return pattern;
    error = errno;
  }
  return "";
}

int CreateTemporaryFile(const std::string& path, const TUInt8DynArray& content) {
  sigset_t holdBack = SignalsToHoldBack(), previous;
  pthread_sigmask(SIG_BLOCK, &holdBack, &previous);

  std::string name = path;
  int fd = CreateExclusively(path);
  int createError = errno;
  // A folder the user cannot write into: the file goes into a private folder that lives
  // exactly as long as its name, so that every way out leaves neither behind.
  std::string folder;
  int folderError = 0;
  if (fd < 0 && IsUnwritableFolder(createError)) {
    folder = MakePrivateFolder(folderError);
    if (!folder.empty()) {
      name = folder + path.substr(path.rfind('/'));
      WriteLine("[uFiles] INFO: cannot write beside the program (" + std::string(std::strerror(createError)) +
                "): writing " + name + " instead");
      fd = CreateExclusively(name);
      createError = errno;
    }
  }
  bool written = fd >= 0 && WriteFully(fd, content.data(), content.size());
  int writeError = errno;
  if (!written && writeError == EFBIG) DiscardSizeSignal();
  if (fd >= 0) unlink(name.c_str());
  if (!folder.empty()) rmdir(folder.c_str());

  // A signal held back meanwhile ends the process here, with the name gone.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0 && folder.empty() && folderError != 0)
    WriteLine("[uFiles] ERROR: cannot make a private folder for the temporary files (XDG_RUNTIME_DIR, TMPDIR, "
              "/tmp): " + std::string(std::strerror(folderError)));
  if (fd < 0) throw EStreamError("Unable to create file \"" + name + "\": " + std::strerror(createError));
  if (!written) {
    close(fd);
    // The stream's own message names neither the file nor the reason.
    WriteLine("[uFiles] ERROR: cannot write " + name + ": " + std::strerror(writeError));
    throw EStreamError("Stream write error");
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}
