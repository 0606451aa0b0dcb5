#include "uWAV.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

static const char* const UnitName = "uWAV";
static const char* const TemporaryFileName = "quendel-epic-tolvane-temp-waveform.wav";

// Reads up to `count` bytes; an error ends the read like the end of the file does.
static std::size_t ReadUpTo(int fd, void* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, static_cast<std::uint8_t*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  return done;
}

// A chunk identifier: its four ASCII bytes as a big-endian number.
static std::uint32_t GetID(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
         std::uint32_t(p[3]);
}

static bool HasID(const std::uint8_t* p, const char* id) {
  return GetID(p) == GetID(reinterpret_cast<const std::uint8_t*>(id));
}

// Bytes between the read position and the end of a regular file; anything else
// (a pipe, a device) has no length to go by.
static bool BytesLeft(int fd, std::uint64_t& left) {
  struct stat st {};
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || position < 0) return false;
  left = st.st_size > position ? std::uint64_t(st.st_size - position) : 0;
  return true;
}

bool TWAV::LoadFromFile(const std::string& path) {
  // A file the caller names is read through links like by any reader; only the
  // program's own temporary files refuse them (CreateTemporaryFile).
  int fd = open(ShortString(path).c_str(), O_RDONLY | O_CLOEXEC);
  bool loaded = LoadFromDescriptor(fd);
  if (fd >= 0) close(fd);
  return loaded;
}

bool TWAV::LoadFromDescriptor(int fd) {
  if (fd < 0) return false;

  std::uint8_t riff[12];
  Assert(ReadUpTo(fd, riff, 12) == 12, "file too short (riff chunk)", UnitName, 125);
  Assert(HasID(riff, "RIFF"), "first 4 bytes not RIFF", UnitName, 135);
  Assert(HasID(riff + 8, "WAVE"), "riff type not WAVE", UnitName, 136);

  // The format chunk is taken to be the canonical 16 bytes, whatever its size says.
  std::uint8_t fmt[24];
  Assert(ReadUpTo(fd, fmt, 24) == 24, "file too short (\"fmt \" chunk)", UnitName, 139);
  Assert(HasID(fmt, "fmt "), "no \"fmt \" chunk where expected", UnitName, 158);

  std::uint8_t dataID[4];
  Assert(ReadUpTo(fd, dataID, 4) == 4, "file too short (data chunk)", UnitName, 165);
  Assert(HasID(dataID, "data"), "no data chunk where expected", UnitName, 174);

  std::uint8_t dataLength[4];
  Assert(ReadUpTo(fd, dataLength, 4) == 4, "file too short (data chunk length)", UnitName, 181);
  const std::uint32_t length = GetU32(dataLength);

  // A length the file cannot hold fails before anything is allocated for it.
  std::uint64_t left = 0;
  if (BytesLeft(fd, left)) Assert(length <= left, "file too short (data)", UnitName, 194);
  TUInt8DynArray data(length);
  Assert(ReadUpTo(fd, data.MutableData(), length) == length, "file too short (data)", UnitName, 194);

  RiffID = GetID(riff);
  RiffSize = GetU32(riff + 4);
  RiffType = GetID(riff + 8);
  FmtID = GetID(fmt);
  FmtSize = GetU32(fmt + 4);
  AudioFormat = GetU16(fmt + 8);
  NumChannels = GetU16(fmt + 10);
  SampleRate = GetU32(fmt + 12);
  ByteRate = GetU32(fmt + 16);
  BlockAlign = GetU16(fmt + 20);
  BitsPerSample = GetU16(fmt + 22);
  Data = data;
  return true;
}

void TWAV::LoadFromResourceLazinessHack(TResource& resource) {
  WriteLine("[uWAV] Loading song from resource (laziness hack)");
  const std::string path = ShortString(ExecutableDirectory() + "/" + TemporaryFileName);
  WriteLine("[uWAV] LoadFromResourceLazinessHack: Creating temporary song file: " + path);
  // Read back through the descriptor it was written with: whatever is swapped in at
  // that name meanwhile is never read.
  int fd = CreateTemporaryFile(path, resource.Stream);
  bool loaded = LoadFromDescriptor(fd);
  close(fd);
  Assert(loaded, "failed to load tmp wav", UnitName, 226);
  unlink(path.c_str());
}
