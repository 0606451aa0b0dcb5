#include "uProgramFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/uFiles.hpp"
#include "uCaptureOptions.hpp"

std::string ProgramBesideTool() { return ExecutableDirectory() + "tolvane"; }

// The descriptor, closed however the reading ends.
class TOpenFile {
 public:
  explicit TOpenFile(const std::string& path) : Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~TOpenFile() {
    if (Fd >= 0) close(Fd);
  }
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;
  int Fd;
};

TResourceBundle ReadProgramBundle(const std::string& path) {
  auto failure = [&](const std::string& what) {
    return ECaptureError("cannot read the program " + path + " (the capture draws the show of the program "
                         "beside it): " + what);
  };
  // Not blocking: a fifo at the name is refused below instead of waiting for a writer.
  TOpenFile file(path);
  if (file.Fd < 0) throw failure(std::strerror(errno));
  struct stat status {};
  if (fstat(file.Fd, &status) != 0) throw failure(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw failure("not a regular file");
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t(status.st_size));
  const ssize_t got = ReadFully(file.Fd, bytes->data(), bytes->size());
  if (got < 0) throw failure(std::strerror(errno));
  // A file cut short while it was read is judged by the bundle's own checks, as damage.
  const std::shared_ptr<const void> owner(bytes, bytes->data());
  return TResourceBundle::FromFileBytes(owner, bytes->data(), std::uint64_t(got), path);
}
