#include "engine/uBundle.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
// Inlined: the header is all that the reader needs, also where no library is at hand.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/uFLAC.hpp"

static constexpr char BundleMagic[8] = {'T', 'L', 'V', 'B', 'N', 'D', 'L', '4'};
static constexpr char TrailerMagic[8] = {'T', 'L', 'V', 'B', 'E', 'N', 'D', '1'};
static constexpr std::uint64_t TrailerSize = 24;
static constexpr std::uint64_t HeaderSize = 16;
static constexpr std::uint64_t EntryFixedSize = 48;
static constexpr std::uint64_t ContentAlignment = 64;
static constexpr std::uint32_t MaxNameLength = 4096;
// The longest content a resource can have. Each kind records its own length in 32 bits
// (a RIFF file's size after its 8-byte head, a BMP file's size, a font's table offsets),
// and the largest picture GL takes (16384 x 16384) is a quarter of that: a longer size
// is damage, whatever a frame and the table agree on, and is refused before memory is
// taken for it.
static constexpr std::uint64_t MaxResourceSize = 0xFFFFFFFFull + 8;

// ---------------------------------------------------------------------------------
// TResourceStream

std::uint64_t TResourceStream::Read(void* buffer, std::uint64_t count) {
  if (FPosition >= Size()) return 0;
  std::uint64_t n = std::min(count, Size() - FPosition);
  std::memcpy(buffer, FContent.data() + FPosition, n);
  FPosition += n;
  return n;
}

void TResourceStream::ReadBuffer(void* buffer, std::uint64_t count) {
  if (Read(buffer, count) != count) throw EStreamError("Stream read error");
}

TUInt8DynArray TResourceStream::ReadArray(std::uint64_t count) {
  if (FPosition > Size() || Size() - FPosition < count) {
    FPosition = Size();
    throw EStreamError("Stream read error");
  }
  TUInt8DynArray bytes = FContent.View(FPosition, count);
  FPosition += count;
  return bytes;
}

void TResourceStream::CopyTo(int fd) {
  if (!WriteFully(fd, FContent.data(), Size())) throw EStreamError("Stream write error");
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
  result.FMap = map;
  result.FPath = path;
  result.FEntries.reserve(count);
  std::uint64_t at = HeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (size - at < EntryFixedSize) throw malformed("malformed (truncated entry)");
    const std::uint8_t* fields = bundle + at;
    std::uint32_t nameLength = GetU32(fields);
    TEntry entry;
    entry.Type = GetU32(fields + 4);
    entry.Language = GetU32(fields + 8);
    entry.Storage = GetU32(fields + 12);
    std::uint64_t offset = GetU64(fields + 16);
    entry.StoredSize = GetU64(fields + 24);
    entry.Size = GetU64(fields + 32);
    entry.Checksum = GetU64(fields + 40);
    at += EntryFixedSize;
    if (nameLength > MaxNameLength || size - at < nameLength) throw malformed("malformed (bad name)");
    if (offset > size || entry.StoredSize > size - offset) throw malformed("malformed (content out of range)");
    if (entry.Storage != StorageZstd && entry.Storage != StorageFLAC &&
        (entry.Storage != StorageRaw || entry.StoredSize != entry.Size))
      throw malformed("malformed (bad storage)");
    entry.Name.assign(reinterpret_cast<const char*>(bundle + at), nameLength);
    entry.Stored = bundle + offset;
    result.FEntries.push_back(std::move(entry));
    at += nameLength;
  }
  std::stable_sort(result.FEntries.begin(), result.FEntries.end(),
                   [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
  // A second resource of a name would silently stand in for the first.
  for (std::size_t i = 1; i < result.FEntries.size(); ++i)
    if (result.FEntries[i].Name == result.FEntries[i - 1].Name)
      throw malformed("damaged (duplicate name " + result.FEntries[i].Name + ")");
  result.FContents = std::make_shared<TContents>();
  result.FContents->Futures.resize(count);
  return result;
}

// The first four bytes of a zstd frame, and the flag of its descriptor byte that says
// that a checksum of the content ends the frame.
static constexpr std::uint32_t ZstdMagic = 0xFD2FB528;
static constexpr std::uint8_t ZstdChecksumFlag = 0x04;

static EBundleError Damaged(const std::string& name, const std::string& path, const std::string& what) {
  return EBundleError("[uBundle] ERROR: the resource " + name + " in " + path + " is damaged (" + what + ")");
}

// Refuses a resource whose stored bytes are not those the bundle was written with, or
// whose size no resource can have, before anything is made of them.
static void CheckStored(const std::string& name, const std::uint8_t* stored, std::uint64_t storedSize,
                        std::uint64_t size, std::uint64_t checksum, const std::string& path) {
  if (size > MaxResourceSize) throw Damaged(name, path, "a size no resource can have");
  if (XXH64(stored, storedSize, 0) != checksum) throw Damaged(name, path, "wrong checksum");
}

// The content of a compressed resource, decompressed in one call straight into fresh
// memory of its size. Only a single whole frame that records the size the table gives
// and carries a checksum is taken, so that damage anywhere is caught.
static TUInt8DynArray DecompressZstd(const std::string& name, const std::uint8_t* stored, std::uint64_t storedSize,
                                     std::uint64_t size, const std::string& path) {
  auto damaged = [&](const std::string& what) { return Damaged(name, path, what); };
  if (storedSize < 5 || GetU32(stored) != ZstdMagic) throw damaged("not a zstd frame");
  if ((stored[4] & ZstdChecksumFlag) == 0) throw damaged("a frame without a checksum");
  unsigned long long recorded = ZSTD_getFrameContentSize(stored, storedSize);
  if (recorded == ZSTD_CONTENTSIZE_ERROR) throw damaged("bad frame header");
  // A block of a frame gives at most 128 KiB and takes at least 4 bytes: a size beyond
  // that is a lie, and is refused before memory is taken for it.
  if (recorded != size || size / 32768 > storedSize) throw damaged("wrong size");
  std::size_t frameSize = ZSTD_findFrameCompressedSize(stored, storedSize);
  if (ZSTD_isError(frameSize)) throw damaged(ZSTD_getErrorName(frameSize));
  if (frameSize != storedSize) throw damaged("not one whole frame");

  TUInt8DynArray content(size);
  std::size_t written = ZSTD_decompress(content.MutableData(), size, stored, storedSize);
  if (ZSTD_isError(written)) throw damaged(ZSTD_getErrorName(written));
  if (written != size) throw damaged("wrong size");
  return content;
}

// The content of a compressed resource, once its stored bytes have passed their checks.
static TUInt8DynArray Decompress(const std::string& name, std::uint32_t storage, const std::uint8_t* stored,
                                 std::uint64_t storedSize, std::uint64_t size, std::uint64_t checksum,
                                 const std::string& path) {
  CheckStored(name, stored, storedSize, size, checksum, path);
  if (storage == StorageZstd) return DecompressZstd(name, stored, storedSize, size, path);
  try {
    return DecodeFLAC(stored, storedSize, size);
  } catch (const EFLACError& error) {
    throw Damaged(name, path, error.what());
  }
}

TResource TResourceBundle::Item(std::size_t index) const {
  const TEntry& entry = FEntries.at(index);
  TResource item;
  item.Name = entry.Name;
  item.Type = entry.Type;
  item.Language = entry.Language;
  if (entry.Storage == StorageRaw) {
    CheckStored(entry.Name, entry.Stored, entry.StoredSize, entry.Size, entry.Checksum, FPath);
    item.Stream = TResourceStream(FMap, entry.Stored, entry.Size);
    return item;
  }
  std::shared_future<TUInt8DynArray>& content = FContents->Futures[index];
  if (!content.valid())
    content = std::async(std::launch::deferred, Decompress, entry.Name, entry.Storage, entry.Stored, entry.StoredSize,
                         entry.Size, entry.Checksum, FPath)
                  .share();
  item.Stream = TResourceStream(content.get());
  return item;
}

static bool ReadAheadEnabled = true;

void SetBundleReadAhead(bool enabled) { ReadAheadEnabled = enabled; }

TResourceBundle::TContents::~TContents() {
  Stop = true;
  if (Reader.valid()) Reader.wait();
}

void TResourceBundle::ReadAhead() const {
  if (!ReadAheadEnabled || FContents->Reader.valid()) return;
  struct TJob {
    TEntry Entry;
    std::promise<TUInt8DynArray> Content;
  };
  std::vector<TJob> jobs;
  std::vector<std::size_t> indices;
  const std::uint8_t* first = nullptr;
  const std::uint8_t* end = nullptr;
  for (std::size_t i = 0; i < FEntries.size(); ++i) {
    const TEntry& entry = FEntries[i];
    if (entry.Storage == StorageRaw || FContents->Futures[i].valid()) continue;
    jobs.push_back({entry, {}});
    indices.push_back(i);
    FContents->Futures[i] = jobs.back().Content.get_future().share();
    if (first == nullptr || entry.Stored < first) first = entry.Stored;
    if (end == nullptr || entry.Stored + entry.StoredSize > end) end = entry.Stored + entry.StoredSize;
  }
  if (jobs.empty()) return;
  // The thread holds the mapping; the contents' destructor waits for it, so that it
  // may read the stop flag to the end.
  std::atomic<bool>* stop = &FContents->Stop;
  auto read = [map = FMap, path = FPath, stop, first, end, jobs = std::move(jobs)]() mutable {
    (void)map;
    // A program just downloaded is read from the disk: asked for all at once, the
    // compressed bytes come in large reads instead of a fault at a time.
    AdvisePages(first, std::size_t(end - first), MADV_WILLNEED);
    for (TJob& job : jobs) {
      if (*stop) return;
      try {
        job.Content.set_value(Decompress(job.Entry.Name, job.Entry.Storage, job.Entry.Stored, job.Entry.StoredSize,
                                         job.Entry.Size, job.Entry.Checksum, path));
      } catch (...) {
        job.Content.set_exception(std::current_exception());
      }
    }
  };
  try {
    // The thread runs while the font's and the song's temporary files have names: a
    // signal to the process must not end it there, so it never takes one.
    TSignalsHeldBack heldBack;
    FContents->Reader = std::async(std::launch::async, std::move(read));
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): each content is decompressed when asked for.
    for (std::size_t i : indices) FContents->Futures[i] = std::shared_future<TUInt8DynArray>();
  }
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

static std::uint64_t Aligned(std::uint64_t at) {
  return (at + ContentAlignment - 1) / ContentAlignment * ContentAlignment;
}

// The threads that compress one large resource; zstd's output does not depend on their
// number, so every build makes the same bundle.
static constexpr int CompressionThreads = 2;

// `content` as one zstd frame that records its size and a checksum, or empty when the
// frame would not save an eighth of the bytes: then the content is stored as it is, and
// the program takes it without decompressing (PCM samples, which zstd hardly shrinks,
// unless FLAC takes them).
static std::string Compress(const std::string& name, const std::string& content, int level) {
  if (level == BundleLevelRaw) return "";
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) throw EBundleError("cannot start zstd for " + name);
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  // A library built without threads refuses this and compresses on one.
  ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, CompressionThreads);
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw EBundleError("cannot compress " + name + ": " + ZSTD_getErrorName(size));
  if (size > content.size() - content.size() / 8) return "";
  frame.resize(size);
  return frame;
}

static bool FLACEnabled = true;

void SetBundleFLAC(bool enabled) { FLACEnabled = enabled; }

// `content` stored as FLAC when it is a WAV file FLAC takes and that saves an eighth of
// its bytes, as for zstd; otherwise empty. Decided by the content, whatever its name.
static std::string Encode(const std::string& name, const std::string& content, int level) {
  if (level == BundleLevelRaw || !FLACEnabled) return "";
  std::string stored;
  try {
    stored = EncodeFLAC(content);
  } catch (const EFLACError& error) {
    throw EBundleError("cannot encode " + name + " as FLAC: " + error.what());
  }
  if (stored.size() > content.size() - content.size() / 8) return "";
  return stored;
}

// The bundle of the named files, without its trailer.
static std::string BundleOf(const std::vector<std::pair<std::string, std::string>>& namedFiles, int level) {
  if (level != BundleLevelRaw && (level < 1 || level > ZSTD_maxCLevel()))
    throw EBundleError("the compression level " + std::to_string(level) + " is not one of 1 to " +
                       std::to_string(ZSTD_maxCLevel()));
  std::uint64_t tableSize = HeaderSize;
  std::vector<std::string> names;
  for (const auto& [name, file] : namedFiles) {
    // The reader refuses longer names and repeated ones; a bundle it cannot open is no use.
    if (name.size() > MaxNameLength)
      throw EBundleError("the resource name " + name.substr(0, 32) + "... is longer than " +
                         std::to_string(MaxNameLength) + " bytes");
    if (std::find(names.begin(), names.end(), name) != names.end()) throw EBundleError("duplicate name " + name);
    names.push_back(name);
    tableSize += EntryFixedSize + name.size();
  }

  std::string bundle(BundleMagic, 8);
  PutU32(bundle, std::uint32_t(namedFiles.size()));
  PutU32(bundle, 0);
  std::vector<std::string> stored;
  std::uint64_t contentAt = Aligned(tableSize);
  for (const auto& [name, file] : namedFiles) {
    std::string content = ReadWholeFile(file);
    // The reader refuses longer contents as damaged.
    if (std::uint64_t(content.size()) > MaxResourceSize)
      throw EBundleError("the resource " + name + " is larger than " + std::to_string(MaxResourceSize) + " bytes");
    std::uint32_t storage = StorageRaw;
    std::string frame = Compress(name, content, level);
    if (!frame.empty()) storage = StorageZstd;
    std::string flac = Encode(name, content, level);
    if (!flac.empty() && flac.size() < (frame.empty() ? content.size() : frame.size())) {
      storage = StorageFLAC;
      frame = std::move(flac);
    }
    PutU32(bundle, std::uint32_t(name.size()));
    PutU32(bundle, ResourceTypeRawData);
    PutU32(bundle, ResourceLanguage);
    PutU32(bundle, storage);
    PutU64(bundle, contentAt);
    PutU64(bundle, storage == StorageRaw ? content.size() : frame.size());
    PutU64(bundle, content.size());
    stored.push_back(storage == StorageRaw ? std::move(content) : std::move(frame));
    PutU64(bundle, XXH64(stored.back().data(), stored.back().size(), 0));
    bundle += name;
    contentAt = Aligned(contentAt + stored.back().size());
  }
  for (const std::string& bytes : stored) {
    bundle.resize(Aligned(bundle.size()), '\0');
    bundle += bytes;
  }
  return bundle;
}

// The bundle that the file at `path` carries, as it lies there, once its table has
// passed the reader's checks.
static std::string BundleCarriedBy(const std::string& path) {
  std::string file = ReadWholeFile(path);
  std::uint64_t start = 0, size = 0;
  std::string problem = FindBundle(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), start, size);
  if (!problem.empty()) throw EBundleError("the asset bundle in " + path + " is " + problem);
  try {
    TResourceBundle::FromFileBytes(nullptr, reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), path);
  } catch (const EBundleError& error) {
    // The writer's own lines go without the program's prefix.
    static const std::string prefix = "[uBundle] ERROR: ";
    const std::string message = error.what();
    throw EBundleError(message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message);
  }
  return file.substr(start, size);
}

// Writes `program`, `bundle` and the trailer to `outputPath` through a temporary file of
// a name of its own beside it, renamed into place once complete: a reader never sees
// half a program, and builds that run at once do not write into each other's file.
static void WriteProgramFile(const std::string& outputPath, std::string program, const std::string& bundle) {
  std::uint64_t start = program.size();
  program += bundle;
  PutU64(program, start);
  PutU64(program, bundle.size());
  program.append(TrailerMagic, 8);

  std::string temporary = outputPath + ".XXXXXX.partial";
  int fd = mkostemps(temporary.data(), 8, O_CLOEXEC);
  if (fd < 0) throw EBundleError("cannot create a temporary file beside " + outputPath + ": " + std::strerror(errno));
  try {
    if (fchmod(fd, 0755) != 0) throw EBundleError("cannot make " + temporary + " executable: " + std::strerror(errno));
    WriteAll(fd, program, temporary);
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
                         const std::vector<std::pair<std::string, std::string>>& namedFiles, int level) {
  try {
    WriteProgramFile(outputPath, ProgramWithoutBundle(programPath), BundleOf(namedFiles, level));
  } catch (const EFileError& error) {
    throw EBundleError(error.what());
  }
}

void WriteProgramWithBundleOf(const std::string& programPath, const std::string& bundlePath,
                              const std::string& outputPath) {
  try {
    WriteProgramFile(outputPath, ProgramWithoutBundle(programPath), BundleCarriedBy(bundlePath));
  } catch (const EFileError& error) {
    throw EBundleError(error.what());
  }
}
