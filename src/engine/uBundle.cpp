#include "engine/uBundle.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

static constexpr char BundleMagic[8] = {'T', 'L', 'V', 'B', 'N', 'D', 'L', '1'};
static constexpr char TrailerMagic[8] = {'T', 'L', 'V', 'B', 'E', 'N', 'D', '1'};
static constexpr std::uint64_t TrailerSize = 24;
static constexpr std::uint64_t HeaderSize = 16;
static constexpr std::uint64_t EntryFixedSize = 32;
static constexpr std::uint64_t ContentAlignment = 64;
static constexpr std::uint32_t MaxNameLength = 4096;

// ---------------------------------------------------------------------------------
// TResourceStream

TResourceStream::TResourceStream(std::shared_ptr<const void> owner, const std::uint8_t* bytes,
                                 std::uint64_t size)
    : FOwner(std::move(owner)), FBytes(bytes), FSize(size) {}

std::uint64_t TResourceStream::Read(void* buffer, std::uint64_t count) {
  if (FPosition >= FSize) return 0;
  std::uint64_t n = std::min(count, FSize - FPosition);
  std::memcpy(buffer, FBytes + FPosition, n);
  FPosition += n;
  return n;
}

void TResourceStream::ReadBuffer(void* buffer, std::uint64_t count) {
  if (Read(buffer, count) != count) throw EStreamError("Stream read error");
}

TUInt8DynArray TResourceStream::ReadArray(std::uint64_t count) {
  if (FPosition > FSize || FSize - FPosition < count) {
    FPosition = FSize;
    throw EStreamError("Stream read error");
  }
  TUInt8DynArray bytes(FOwner, FBytes + FPosition, count);
  FPosition += count;
  return bytes;
}

void TResourceStream::CopyTo(int fd) {
  if (!WriteFully(fd, FBytes, FSize)) throw EStreamError("Stream write error");
}

// ---------------------------------------------------------------------------------
// Reading a bundle

static std::string MissingBundle(const std::string& path) {
  return "[uBundle] ERROR: the asset bundle in " + path + " is missing";
}

// The whole file opened at `openPath`, mapped read-only; resources view into it and
// keep it alive. Errors name it `path`.
static std::shared_ptr<const void> MapFile(const std::string& openPath, const std::string& path, std::uint64_t& size) {
  int fd = open(openPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw EBundleError("[uBundle] ERROR: cannot open the asset bundle in " + path + ": " +
                       std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int statError = errno;
    close(fd);
    throw EBundleError("[uBundle] ERROR: cannot read the asset bundle in " + path + ": " +
                       std::strerror(statError));
  }
  // Too short even for a trailer; an empty file cannot be mapped at all.
  if (st.st_size < std::int64_t(TrailerSize)) {
    close(fd);
    throw EBundleError(MissingBundle(path));
  }
  size = std::uint64_t(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int mapError = errno;
  close(fd);
  if (map == MAP_FAILED)
    throw EBundleError("[uBundle] ERROR: cannot map the asset bundle in " + path + ": " +
                       std::strerror(mapError));
  return std::shared_ptr<const void>(map, [size](const void* p) { munmap(const_cast<void*>(p), size); });
}

// Finds the bundle through the trailer at the end of the file. Returns what is wrong
// ("missing", "malformed (...)"), or an empty string when the bundle lies in the file.
static std::string FindBundle(const std::uint8_t* file, std::uint64_t fileSize, std::uint64_t& start,
                              std::uint64_t& size) {
  if (fileSize < TrailerSize || std::memcmp(file + fileSize - 8, TrailerMagic, 8) != 0) return "missing";
  start = GetU64(file + fileSize - TrailerSize);
  size = GetU64(file + fileSize - TrailerSize + 8);
  if (size < HeaderSize || size > fileSize - TrailerSize || start != fileSize - TrailerSize - size)
    return "malformed (bad trailer)";
  if (std::memcmp(file + start, BundleMagic, 8) != 0) return "malformed (bad header)";
  return "";
}

static TResourceBundle OpenMapped(const std::string& openPath, const std::string& path) {
  std::uint64_t fileSize = 0;
  std::shared_ptr<const void> map = MapFile(openPath, path, fileSize);
  return TResourceBundle::FromFileBytes(map, static_cast<const std::uint8_t*>(map.get()), fileSize, path);
}

TResourceBundle TResourceBundle::Open(const std::string& path) { return OpenMapped(path, path); }

// The running file itself, which its path may no longer name: a new build renamed over
// it leaves the path to the new file and "/proc/self/exe" to this one.
TResourceBundle TResourceBundle::OpenOwn() { return OpenMapped("/proc/self/exe", ExecutablePath()); }

TResourceBundle TResourceBundle::FromFileBytes(const std::shared_ptr<const void>& map, const std::uint8_t* file,
                                               std::uint64_t fileSize, const std::string& path) {
  auto malformed = [&](const std::string& what) {
    return EBundleError("[uBundle] ERROR: the asset bundle in " + path + " is " + what);
  };

  std::uint64_t start = 0, size = 0;
  std::string problem = FindBundle(file, fileSize, start, size);
  if (!problem.empty()) throw malformed(problem);
  const std::uint8_t* bundle = file + start;
  std::uint32_t count = GetU32(bundle + 8);
  if (count > (size - HeaderSize) / EntryFixedSize) throw malformed("malformed (bad count)");

  TResourceBundle result;
  result.FItems.reserve(count);
  std::uint64_t at = HeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (size - at < EntryFixedSize) throw malformed("malformed (truncated entry)");
    const std::uint8_t* entry = bundle + at;
    std::uint32_t nameLength = GetU32(entry);
    std::uint64_t offset = GetU64(entry + 16);
    std::uint64_t length = GetU64(entry + 24);
    at += EntryFixedSize;
    if (nameLength > MaxNameLength || size - at < nameLength) throw malformed("malformed (bad name)");
    if (offset > size || length > size - offset) throw malformed("malformed (content out of range)");
    TResource item;
    item.Name.assign(reinterpret_cast<const char*>(bundle + at), nameLength);
    item.Type = GetU32(entry + 4);
    item.Language = GetU32(entry + 8);
    item.Stream = TResourceStream(map, bundle + offset, length);
    result.FItems.push_back(std::move(item));
    at += nameLength;
  }
  std::stable_sort(result.FItems.begin(), result.FItems.end(),
                   [](const TResource& a, const TResource& b) { return a.Name < b.Name; });
  return result;
}

// ---------------------------------------------------------------------------------
// Writing a bundle

// The program's own bytes: everything before a bundle it already carries.
static std::string ProgramWithoutBundle(const std::string& path) {
  std::string program = ReadWholeFile(path);
  std::uint64_t start = 0, size = 0;
  std::string problem =
      FindBundle(reinterpret_cast<const std::uint8_t*>(program.data()), program.size(), start, size);
  // Cutting at a trailer that does not hold together could cut into the program itself.
  if (problem == "missing") return program;
  if (!problem.empty()) throw EBundleError(path + " carries an asset bundle that is " + problem);
  program.resize(start);
  return program;
}

static void WriteBundle(const std::string& programPath, const std::string& outputPath,
                        const std::vector<std::pair<std::string, std::string>>& namedFiles) {
  std::string out = ProgramWithoutBundle(programPath);
  std::uint64_t start = out.size();

  std::string table;
  std::uint64_t tableSize = HeaderSize;
  for (const auto& [name, file] : namedFiles) {
    // The reader refuses longer names; a bundle it cannot open is no use.
    if (name.size() > MaxNameLength)
      throw EBundleError("the resource name " + name.substr(0, 32) + "... is longer than " +
                         std::to_string(MaxNameLength) + " bytes");
    tableSize += EntryFixedSize + name.size();
  }
  std::uint64_t contentAt = (tableSize + ContentAlignment - 1) / ContentAlignment * ContentAlignment;

  std::vector<std::string> contents;
  table.append(BundleMagic, 8);
  PutU32(table, std::uint32_t(namedFiles.size()));
  PutU32(table, 0);
  for (const auto& [name, file] : namedFiles) {
    contents.push_back(ReadWholeFile(file));
    PutU32(table, std::uint32_t(name.size()));
    PutU32(table, ResourceTypeRawData);
    PutU32(table, ResourceLanguage);
    PutU32(table, 0);
    PutU64(table, contentAt);
    PutU64(table, contents.back().size());
    table += name;
    contentAt = (contentAt + contents.back().size() + ContentAlignment - 1) / ContentAlignment *
                ContentAlignment;
  }
  out += table;
  for (const std::string& content : contents) {
    out.resize(start + (out.size() - start + ContentAlignment - 1) / ContentAlignment * ContentAlignment, '\0');
    out += content;
  }
  std::uint64_t size = out.size() - start;
  PutU64(out, start);
  PutU64(out, size);
  out.append(TrailerMagic, 8);

  std::string temporary = outputPath + ".partial";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw EBundleError("cannot create " + temporary + ": " + std::strerror(errno));
  try {
    WriteAll(fd, out, temporary);
  } catch (...) {
    close(fd);
    unlink(temporary.c_str());
    throw;
  }
  // close reports late write errors (a full disk on some file systems).
  if (close(fd) != 0) {
    int closeError = errno;
    unlink(temporary.c_str());
    throw EBundleError("cannot write " + temporary + ": " + std::strerror(closeError));
  }
  if (rename(temporary.c_str(), outputPath.c_str()) != 0) {
    int renameError = errno;
    unlink(temporary.c_str());
    throw EBundleError("cannot rename " + temporary + ": " + std::strerror(renameError));
  }
}

void WriteBundledProgram(const std::string& programPath, const std::string& outputPath,
                         const std::vector<std::pair<std::string, std::string>>& namedFiles) {
  try {
    WriteBundle(programPath, outputPath, namedFiles);
  } catch (const EFileError& error) {
    throw EBundleError(error.what());
  }
}
