#include "uPartialFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "uCaptureOptions.hpp"

static constexpr const char* Suffix = ".partial";

// The temporary file of this process, for the ends that leave through exit() (Xlib
// ends the process so when the X server goes away).
static char PartialPath[4096];
static bool Committed = false;

void RemovePartialNow() {
  if (PartialPath[0] != '\0') unlink(PartialPath);
}

bool VideoCommitted() { return Committed; }

static std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

static std::string KindOf(mode_t mode) {
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The process number in a temporary file's name "<name>.<pid>.partial", or 0.
static pid_t OwnerOf(const std::string& name) {
  const std::size_t suffix = name.size() - std::strlen(Suffix);
  if (name.size() <= std::strlen(Suffix) || name.compare(suffix, std::string::npos, Suffix) != 0) return 0;
  const std::size_t dot = name.find_last_of('.', suffix - 1);
  if (dot == std::string::npos || dot + 1 == suffix || dot + 10 < suffix) return 0;
  const std::string digits = name.substr(dot + 1, suffix - dot - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return pid_t(std::atol(digits.c_str()));
}

// Removes the temporary files in `folder` of captures that have ended: their process
// is gone (or is this one, which has not made its own yet) and no one holds their lock.
// A capture killed by SIGKILL leaves one; its ffmpeg dies with it.
static void RemoveEndedPartials(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    const pid_t owner = OwnerOf(entry->d_name);
    if (owner <= 0 || (owner != getpid() && !(kill(owner, 0) != 0 && errno == ESRCH))) continue;
    const std::string path = folder + "/" + entry->d_name;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
      unlink(path.c_str());
    close(fd);
  }
  closedir(dir);
}

TPartialFile::TPartialFile(const std::string& output)
    : FOutput(output), FPath(output + "." + std::to_string(getpid()) + Suffix) {
  // Only a regular file is replaced: a device, a fifo or a socket would be replaced by
  // a file (as root, --out /dev/null would replace the system's), a folder cannot be.
  struct stat status {};
  if (lstat(output.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
    throw ECaptureError("--out " + output + " is a folder; name a file in it");
  if (lstat(output.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
    throw ECaptureError("--out " + output + " is " + KindOf(status.st_mode) +
                        "; the capture writes only to a regular file or a new name");
  if (FPath.size() >= sizeof(PartialPath)) throw ECaptureError("--out " + output + ": the name is too long", 2);
  RemoveEndedPartials(FolderOf(output));
  FLock = open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (FLock < 0 && errno == EEXIST)
    throw ECaptureError("cannot take the temporary name " + FPath + ": " + std::strerror(errno));
  if (FLock < 0) throw ECaptureError("cannot write into the folder " + FolderOf(output) + ": " + std::strerror(errno));
  // Held while the capture lives: the next capture into the folder leaves the file alone.
  flock(FLock, LOCK_EX | LOCK_NB);
  std::strcpy(PartialPath, FPath.c_str());
  static const bool registered = std::atexit(RemovePartialNow) == 0;
  (void)registered;
}

TPartialFile::~TPartialFile() {
  if (!FCommitted) unlink(FPath.c_str());
  PartialPath[0] = '\0';
  close(FLock);
}

void TPartialFile::Commit() {
  if (rename(FPath.c_str(), FOutput.c_str()) != 0)
    throw ECaptureError("cannot name the video " + FOutput + ": " + std::strerror(errno));
  FCommitted = true;
  Committed = true;
  PartialPath[0] = '\0';
}
