#include "scene/uShared.hpp"

#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

TUInt8DynArray::TUInt8DynArray(std::size_t length) : FLength(length) {
  if (length == 0) return;
  // calloc hands large blocks out as fresh mappings that are already zero, without
  // touching them; pages never written stay unallocated.
  void* bytes = std::calloc(length, 1);
  if (bytes == nullptr) throw std::bad_alloc();
  FOwner = std::shared_ptr<const void>(bytes, [](const void* p) { std::free(const_cast<void*>(p)); });
  FMutable = static_cast<std::uint8_t*>(bytes);
  FBytes = FMutable;
}

TUInt8DynArray::TUInt8DynArray(std::shared_ptr<const void> owner, const std::uint8_t* bytes,
                               std::size_t length)
    : FOwner(std::move(owner)), FBytes(bytes), FLength(length) {}

void AdvisePages(const std::uint8_t* bytes, std::size_t length, int advice) {
  const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(bytes) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes) + length;
  madvise(reinterpret_cast<void*>(first), end - first, advice);
}

void MapInForReading(const TUInt8DynArray& bytes) {
  if (bytes.empty()) return;
  // A failure (an older kernel) changes nothing but the speed of the reads to come.
  AdvisePages(bytes.data(), bytes.size(), MADV_POPULATE_READ);
}

std::string ShortString(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }

std::int32_t CurrentScene = 0;

static std::uint64_t SystemMonotonicMilliseconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
    return std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1000000;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return std::uint64_t(tv.tv_sec) * 1000 + std::uint64_t(tv.tv_usec) / 1000;
}

static double SystemWallClockMilliseconds() {
  // UTC: no jump at a daylight-saving change (see the header).
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) * 1000.0 + double(tv.tv_usec / 1000);
}

static TMonotonicClock MonotonicClock = nullptr;
static TWallClock WallClock = nullptr;

void SetMonotonicClock(TMonotonicClock clock) { MonotonicClock = clock; }
void SetWallClock(TWallClock clock) { WallClock = clock; }

std::uint64_t MonotonicMilliseconds() {
  return MonotonicClock ? MonotonicClock() : SystemMonotonicMilliseconds();
}

double WallClockMilliseconds() { return WallClock ? WallClock() : SystemWallClockMilliseconds(); }

std::int64_t MillisecondsBetween(double a, double b) {
  return std::int64_t(std::floor(std::fabs(a - b) + 0.5));
}

void WriteLine(const std::string& line) {
  // One call per line, so lines of the two threads never interleave.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

static THaltHook HaltHook = nullptr;

void SetHaltHook(THaltHook hook) { HaltHook = hook; }

void Halt(int code) {
  if (HaltHook) HaltHook(code);
  std::fflush(stdout);
  // _exit: the playback thread may still be writing; no destructor may run under it.
  _exit(code);
}

void AssertionFailed(const char* message, const char* unit, int line) {
  std::printf("%s (%s, line %d)\n", message, unit, line);
  Halt(ExitUnhandled);
}

void HaltUnhandled(const std::exception& error) {
  WriteLine(std::string("An unhandled error ended the program: ") + error.what());
  Halt(ExitUnhandled);
}

void PutBMPHeader(std::string& out, std::uint32_t width, std::uint32_t height, std::uint16_t bitsPerPixel,
                  std::uint32_t infoSize, std::uint32_t imageSize) {
  std::uint32_t offset = 14 + infoSize;
  out += "BM";
  PutU32(out, offset + imageSize);
  PutU32(out, 0);
  PutU32(out, offset);
  PutU32(out, infoSize);
  PutU32(out, width);
  PutU32(out, height);
  PutU16(out, 1);
  PutU16(out, bitsPerPixel);
  PutU32(out, 3);  // bit fields
  PutU32(out, imageSize);
  PutU32(out, 2835);  // 72 dots per inch
  PutU32(out, 2835);
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, 0x00FF0000);
  PutU32(out, 0x0000FF00);
  PutU32(out, 0x000000FF);
  PutU32(out, 0xFF000000);
}
