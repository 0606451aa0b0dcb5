#include "uPartialFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "uCaptureOptions.hpp"

// The temporary file of this process, for the ends that leave through exit() (Xlib
// ends the process so when the X server goes away).
static char PartialPath[4096];

static void RemovePartialAtExit() {
  if (PartialPath[0] != '\0') unlink(PartialPath);
}

static std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

TPartialFile::TPartialFile(const std::string& output)
    : FOutput(output), FPath(output + "." + std::to_string(getpid()) + ".partial") {
  struct stat status {};
  if (stat(output.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
    throw ECaptureError("--out " + output + " is a folder; name a file in it", 2);
  if (FPath.size() >= sizeof(PartialPath)) throw ECaptureError("--out " + output + ": the name is too long", 2);
  const int fd = open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw ECaptureError("cannot write into the folder " + FolderOf(output) + ": " + std::strerror(errno));
  close(fd);
  std::strcpy(PartialPath, FPath.c_str());
  static const bool registered = std::atexit(RemovePartialAtExit) == 0;
  (void)registered;
}

TPartialFile::~TPartialFile() {
  if (!FCommitted) unlink(FPath.c_str());
  PartialPath[0] = '\0';
}

void TPartialFile::Commit() {
  if (rename(FPath.c_str(), FOutput.c_str()) != 0)
    throw ECaptureError("cannot name the video " + FOutput + ": " + std::strerror(errno));
  FCommitted = true;
  PartialPath[0] = '\0';
}
