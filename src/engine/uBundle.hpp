// The asset bundle that travels inside the executable: named resources, appended to the
// program file behind its code and read through a read-only mapping. Most resources are
// stored compressed, each as a zstd frame of its own or, a WAV song, as FLAC, and
// decompressed straight into fresh memory of their exact size when first asked for.
//
// File layout: [program][bundle][trailer]
//   bundle   = "TLVBNDL4", u32 count, u32 0, then count entries of
//              { u32 name length, u32 type, u32 language, u32 storage, u64 offset,
//                u64 stored size, u64 size, u64 checksum, name }
//              then the stored contents, each starting at a multiple of 64 from the
//              bundle's start (offsets count from the bundle's start);
//   trailer  = u64 bundle offset in the file, u64 bundle size, "TLVBEND1".
//   storage  = 0: the content as it is (stored size = size);
//              1: one zstd frame that records the content size and a checksum;
//              2: a RIFF/WAVE file of 16-bit PCM samples: its bytes around the samples
//                 as they are, and the samples as one FLAC stream with their MD5
//                 (engine/uFLAC.hpp has the layout). A prefix of the bundle's own
//                 rather than FLAC's "riff" APPLICATION blocks: the reader copies two
//                 byte ranges without looking into FLAC's metadata, and the stream holds
//                 nothing but the samples.
//   checksum = XXH64 (seed 0) of the stored bytes, checked whenever a resource is
//              read, so that damage to a content stored as it is shows too.
// Names are unique. All numbers are little-endian. The bundles before this one
// ("TLVBNDL3", without FLAC; "TLVBNDL2", without checksums) are refused as malformed.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/uFiles.hpp"
#include "scene/uShared.hpp"

inline constexpr std::uint32_t ResourceTypeRawData = 10;
inline constexpr std::uint32_t ResourceLanguage = 1033;

inline constexpr std::uint32_t StorageRaw = 0;
inline constexpr std::uint32_t StorageZstd = 1;
inline constexpr std::uint32_t StorageFLAC = 2;

// The compression level that stores every resource as it is.
inline constexpr int BundleLevelRaw = 0;

// A bundle that is missing, unreadable, malformed or damaged.
class EBundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read-only stream over one resource's bytes.
class TResourceStream {
 public:
  TResourceStream() = default;
  explicit TResourceStream(TUInt8DynArray content) : FContent(std::move(content)) {}
  TResourceStream(std::shared_ptr<const void> owner, const std::uint8_t* bytes, std::uint64_t size)
      : FContent(std::move(owner), bytes, size) {}

  std::uint64_t Size() const { return FContent.size(); }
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
  TUInt8DynArray Content() const { return FContent; }

 private:
  TUInt8DynArray FContent;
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

  std::size_t Count() const { return FEntries.size(); }
  // The name of the resource at `index`, without reading its content.
  const std::string& Name(std::size_t index) const { return FEntries.at(index).Name; }
  // A fresh stream, positioned at the content's first byte. A compressed content is
  // decompressed by the first call for its index (or read ahead) and shared by every
  // later one and every copy of the bundle. Throws EBundleError, naming the resource,
  // when its stored bytes are damaged (their checksum, a size no resource can have, a
  // broken frame or FLAC stream).
  TResource Item(std::size_t index) const;
  // Starts one thread that decompresses every compressed content not yet asked for, in
  // the bundle's order, so that each is ready, or on its way, when Item asks for it. A
  // damaged content is reported by Item, in its turn. Does nothing when the thread runs
  // already or there is nothing to decompress. Item and ReadAhead are called from one
  // thread; the last copy of the bundle stops the reading ahead and waits for the thread.
  void ReadAhead() const;

 private:
  struct TEntry {
    std::string Name;
    std::uint32_t Type = ResourceTypeRawData;
    std::uint32_t Language = ResourceLanguage;
    std::uint32_t Storage = StorageRaw;
    const std::uint8_t* Stored = nullptr;
    std::uint64_t StoredSize = 0;
    std::uint64_t Size = 0;
    std::uint64_t Checksum = 0;
  };
  // Per entry, its content once decompression has begun, and the thread that reads ahead.
  struct TContents {
    std::vector<std::shared_future<TUInt8DynArray>> Futures;
    std::atomic<bool> Stop{false};
    std::future<void> Reader;
    ~TContents();
  };
  std::shared_ptr<const void> FMap;
  std::string FPath;
  std::vector<TEntry> FEntries;
  std::shared_ptr<TContents> FContents;
};

// Seam for the bench, which the program never sets: false makes ReadAhead do nothing,
// so that each content is decompressed only when Item asks for it.
void SetBundleReadAhead(bool enabled);

// Seam for the bench's comparison, which the build never sets: false makes the writer
// store no resource as FLAC, so that a song goes by zstd or as it is.
void SetBundleFLAC(bool enabled);

// Writes a copy of the program at `programPath` (without any bundle it carries) to
// `outputPath`, executable, with a bundle of the named files (name, path), each
// compressed at `level` (1 to 22) where that saves at least an eighth of its bytes, or
// every one as it is at BundleLevelRaw. A WAV file of 16-bit PCM samples is stored as
// FLAC instead where that is smaller still. Throws EBundleError, leaving nothing at
// `outputPath` or beside it; a name given twice is refused ("duplicate name N").
void WriteBundledProgram(const std::string& programPath, const std::string& outputPath,
                         const std::vector<std::pair<std::string, std::string>>& namedFiles,
                         int level = BundleLevelRaw);

// Writes a copy of the program at `programPath` (without any bundle it carries) to
// `outputPath`, executable, with the bundle that the file at `bundlePath` carries, byte
// for byte. Throws EBundleError, leaving nothing at `outputPath` or beside it, also
// when that bundle's table is one the reader refuses.
void WriteProgramWithBundleOf(const std::string& programPath, const std::string& bundlePath,
                              const std::string& outputPath);
