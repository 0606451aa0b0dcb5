#include "audio/uWAV.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/uFiles.hpp"

static const char* const UnitName = "uWAV";
static const char* const TemporaryFileName = "quendel-epic-tolvane-temp-waveform.wav";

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
  Assert(ReadFully(fd, riff, 12) == 12, "file too short (riff chunk)", UnitName, 125);
  Assert(HasID(riff, "RIFF"), "first 4 bytes not RIFF", UnitName, 135);
  Assert(HasID(riff + 8, "WAVE"), "riff type not WAVE", UnitName, 136);

  // The format chunk is taken to be the canonical 16 bytes, whatever its size says.
  std::uint8_t fmt[24];
  Assert(ReadFully(fd, fmt, 24) == 24, "file too short (\"fmt \" chunk)", UnitName, 139);
  Assert(HasID(fmt, "fmt "), "no \"fmt \" chunk where expected", UnitName, 158);

  std::uint8_t dataID[4];
  Assert(ReadFully(fd, dataID, 4) == 4, "file too short (data chunk)", UnitName, 165);
  Assert(HasID(dataID, "data"), "no data chunk where expected", UnitName, 174);

  std::uint8_t dataLength[4];
  Assert(ReadFully(fd, dataLength, 4) == 4, "file too short (data chunk length)", UnitName, 181);
  const std::uint32_t length = GetU32(dataLength);

  // A length the file cannot hold fails before anything is allocated for it.
  std::uint64_t left = 0;
  if (BytesLeft(fd, left)) Assert(length <= left, "file too short (data)", UnitName, 194);
  TUInt8DynArray data(length);
  // Every byte is about to be written: in huge pages that costs a fault per 2 MB
  // instead of one per 4 KB, a third of the read's time for a song of megabytes.
  AdvisePages(data.MutableData(), length, MADV_HUGEPAGE);
  Assert(ReadFully(fd, data.MutableData(), length) == ssize_t(length), "file too short (data)", UnitName, 194);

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
  // The whole path: cut short, it could name something outside the directory.
  const std::string path = ExecutableDirectory() + "/" + TemporaryFileName;
  WriteLine("[uWAV] LoadFromResourceLazinessHack: Creating temporary song file: " + path);
  // The file has no name any more once it is written: whatever a failed load leaves,
  // nothing stays behind, and another copy of the program cannot touch it.
  int fd = CreateTemporaryFile(path, resource.Stream.Content());
  bool loaded = LoadFromDescriptor(fd);
  close(fd);
  Assert(loaded, "failed to load tmp wav", UnitName, 226);
}
