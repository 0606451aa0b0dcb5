// Shared types and helpers: byte arrays, the renderer interface, the scene number,
// the design space, the clocks, and the ways the program ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A reference-counted byte array: copies share the bytes, which are released when
// the last holder lets go. It either owns fresh zeroed memory or views bytes that
// another owner keeps alive (the read-only mapping of the executable).
class TUInt8DynArray {
 public:
  TUInt8DynArray() = default;
  // Fresh zeroed bytes. Large arrays come straight from the system's zeroed pages,
  // so bytes that are never written cost nothing.
  explicit TUInt8DynArray(std::size_t length);
  // Views `length` bytes at `bytes` kept alive by `owner`; the view never writes them.
  TUInt8DynArray(std::shared_ptr<const void> owner, const std::uint8_t* bytes, std::size_t length);

  // Views `length` bytes of these from `offset` on, sharing their owner; the caller
  // keeps the range inside the array.
  TUInt8DynArray View(std::size_t offset, std::size_t length) const {
    return TUInt8DynArray(FOwner, FBytes + offset, length);
  }

  std::size_t size() const { return FLength; }
  bool empty() const { return FLength == 0; }
  const std::uint8_t* data() const { return FBytes; }
  // Writable access; only for arrays made with the length constructor.
  std::uint8_t* MutableData() { return FMutable; }
  long UseCount() const { return FOwner.use_count(); }

 private:
  std::shared_ptr<const void> FOwner;
  const std::uint8_t* FBytes = nullptr;
  std::uint8_t* FMutable = nullptr;
  std::size_t FLength = 0;
};

// Little-endian numbers at `p`, which need not be aligned: the fields of the bundle,
// the BMP headers and the WAV headers.
inline std::uint16_t GetU16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t GetU64(const std::uint8_t* p) { return std::uint64_t(GetU32(p)) | std::uint64_t(GetU32(p + 4)) << 32; }
// And appended to `out`: the bundle's table, and the fixtures the tools and tests make.
inline void PutU16(std::string& out, std::uint32_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char((v >> 8) & 0xFF));
}
inline void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}
inline void PutU64(std::string& out, std::uint64_t v) {
  PutU32(out, std::uint32_t(v));
  PutU32(out, std::uint32_t(v >> 32));
}
// Appends the headers of a BMP file as the bundle carries its pictures: the 14-byte
// file header and the first 56 bytes of an information header of `infoSize` bytes
// (uncompressed, with bit fields for blue, green, red and alpha), the pixels
// `imageSize` bytes from its end. A longer information header's remaining bytes are
// the caller's to append.
void PutBMPHeader(std::string& out, std::uint32_t width, std::uint32_t height, std::uint16_t bitsPerPixel,
                  std::uint32_t infoSize, std::uint32_t imageSize);

// Maps every page of `bytes` in for reading with one call, ahead of a reader that goes
// through all of them (a texture upload): pages never written become the shared zero
// page without a fault each. Only a hint; where the system cannot, the pages are
// faulted in as they are read, as before.
void MapInForReading(const TUInt8DynArray& bytes);

// Gives the kernel `advice` (madvise's MADV_...) for the pages under the `length` bytes
// at `bytes`, from the page the first byte lies in. Only a hint: a failure changes
// nothing but speed.
void AdvisePages(const std::uint8_t* bytes, std::size_t length, int advice);

using TUInt32DynArray = std::vector<std::uint32_t>;

// The first 255 bytes of `s`. Names the program keeps (the sound device's, the
// resources', the textures') are at most 255 bytes long: longer ones are cut, not refused.
std::string ShortString(const std::string& s);

// The interface of a scene layer. Layers are shared objects; the engine's list keeps
// each one alive for the whole run.
class IRenderer {
 public:
  virtual ~IRenderer() = default;
  virtual void Render(double time) = 0;
  virtual double MapTime(double time) = 0;
  virtual std::int32_t GetScene() = 0;
};
using IRendererRef = std::shared_ptr<IRenderer>;
using IRendererDynArray = std::shared_ptr<std::vector<IRendererRef>>;

// The program-wide scene number: a layer is drawn only while its scene equals it.
extern std::int32_t CurrentScene;

// The design space in which the sun, boat and scroller place their quads.
inline constexpr double DesignWidth = 1920.0;
inline constexpr double DesignHeight = 1080.0;

// The monotonic clock in whole milliseconds (the wall clock when it cannot be read).
// It drives the sun, boat and water.
std::uint64_t MonotonicMilliseconds();
// The wall clock in milliseconds, whole at the system's resolution; the main loop's
// frame timing reads it. UTC on purpose, not local time: at a daylight-saving change
// local time would make one frame an hour long and bring a frames-per-second report early.
double WallClockMilliseconds();
// Whole milliseconds between two wall-clock readings, rounded to the nearest.
std::int64_t MillisecondsBetween(double a, double b);

// Exit codes of the ways the program ends.
enum TExitCode : int {
  ExitNormal = 0,
  ExitBadBitmap = 1,
  ExitAudioDevice = 110,
  ExitUnknownTexture = 123,
  ExitGLError = 200,
  ExitUnhandled = 217,
};

// Writes one line to standard output. Every message of the program goes through it.
void WriteLine(const std::string& line);
// Ends the process at once with `code`, flushing standard output first; nothing else
// is released or stopped.
[[noreturn]] void Halt(int code);
// A failed assertion: writes "message (unit, line N)" and ends with exit code 217. The
// unit and line are part of the message, fixed numbers that name the check in the
// output; they are not this source's lines and do not move when the code does.
[[noreturn]] void AssertionFailed(const char* message, const char* unit, int line);
inline void Assert(bool condition, const char* message, const char* unit, int line) {
  if (!condition) AssertionFailed(message, unit, line);
}

// An error that nothing handles: the program's top level reports it and ends with
// exit code 217.
class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] void HaltUnhandled(const std::exception& error);

// --- Seams for the tests, the fuzzers and the capture tool; the native program never sets
// them (the web version's entry sets the halt hook, to tell the page that the show ended). ---
// Replace the clocks; nullptr restores the system's clocks.
using TMonotonicClock = std::uint64_t (*)();
using TWallClock = double (*)();
void SetMonotonicClock(TMonotonicClock clock);
void SetWallClock(TWallClock clock);
// Called by Halt with the exit code before the process ends, for callers that must live
// through the ends they provoke. A hook that throws turns the end into that exception;
// nullptr restores the plain end.
using THaltHook = void (*)(int code);
void SetHaltHook(THaltHook hook);
