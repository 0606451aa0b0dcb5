// The asset bundle that travels inside the executable: named resources of raw bytes,
// appended to the program file behind its code and read through a read-only mapping.
//
// File layout: [program][bundle][trailer]
//   bundle  = "TLVBNDL1", u32 count, u32 0, then count entries of
//             { u32 name length, u32 type, u32 language, u32 0, u64 offset, u64 size, name }
//             then the contents, each starting at a multiple of 64 from the bundle's start
//             (offsets count from the bundle's start);
//   trailer = u64 bundle offset in the file, u64 bundle size, "TLVBEND1".
// All numbers are little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/uFiles.hpp"
#include "scene/uShared.hpp"

inline constexpr std::uint32_t ResourceTypeRawData = 10;
inline constexpr std::uint32_t ResourceLanguage = 1033;

// A bundle that is missing, unreadable or malformed.
class EBundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read-only stream over one resource's bytes.
class TResourceStream {
 public:
  TResourceStream() = default;
  TResourceStream(std::shared_ptr<const void> owner, const std::uint8_t* bytes, std::uint64_t size);

  std::uint64_t Size() const { return FSize; }
  std::uint64_t Position() const { return FPosition; }
  // Reads up to `count` bytes, returning how many were read.
  std::uint64_t Read(void* buffer, std::uint64_t count);
  // Moves to an absolute position; a position past the end leaves nothing to read.
  void Seek(std::uint64_t position) { FPosition = position; }
  // Reads exactly `count` bytes or throws EStreamError("Stream read error").
  void ReadBuffer(void* buffer, std::uint64_t count);
  // Like ReadBuffer, but hands out the bytes in place, without a copy.
  TUInt8DynArray ReadArray(std::uint64_t count);
  // Writes the whole content to the open descriptor `fd`; throws
  // EStreamError("Stream write error") when a write fails.
  void CopyTo(int fd);
  // The whole content, viewed in place.
  TUInt8DynArray Content() const { return TUInt8DynArray(FOwner, FBytes, FSize); }

 private:
  std::shared_ptr<const void> FOwner;
  const std::uint8_t* FBytes = nullptr;
  std::uint64_t FSize = 0;
  std::uint64_t FPosition = 0;
};

struct TResource {
  std::string Name;
  std::uint32_t Type = ResourceTypeRawData;
  std::uint32_t Language = ResourceLanguage;
  TResourceStream Stream;
};

// The resources of one executable file, in ascending byte order of their names.
class TResourceBundle {
 public:
  // Opens the bundle of the file at `path`; throws EBundleError when there is none or
  // it is malformed.
  static TResourceBundle Open(const std::string& path);
  // The bundle of the running executable, read from the running file even when its
  // path names another file by now; errors name the path.
  static TResourceBundle OpenOwn();
  // The bundle in the `fileSize` bytes of a whole file at `file`, kept alive by `map`;
  // `path` names the file in errors. Open reads the mapped file through it.
  static TResourceBundle FromFileBytes(const std::shared_ptr<const void>& map, const std::uint8_t* file,
                                       std::uint64_t fileSize, const std::string& path);

  std::size_t Count() const { return FItems.size(); }
  // A fresh stream, positioned at the content's first byte.
  TResource Item(std::size_t index) const { return FItems.at(index); }

 private:
  std::vector<TResource> FItems;
};

// Writes a copy of the program at `programPath` (without any bundle it carries) to
// `outputPath`, executable, with a bundle of the named files (name, path). Throws
// EBundleError, leaving nothing at `outputPath` or beside it.
void WriteBundledProgram(const std::string& programPath, const std::string& outputPath,
                         const std::vector<std::pair<std::string, std::string>>& namedFiles);
