#include "engine/uEntry.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <new>

#include "engine/uScene.hpp"
#include "engine/uTolvane.hpp"
#include "scene/uShared.hpp"

void WriteBanner() {
  WriteLine("hint: --device <alsa device>");
  WriteLine("Tolvane - a sunset voyage, by the Tolvane crew");
  WriteLine("  -> https://tolvane.example.org/");
  WriteLine("");
  WriteLine("greetings to the two libraries that make this run:");
  WriteLine("    FreeType 2, the FreeType Project's font rendering library");
  WriteLine("      -> https://freetype.org/");
  WriteLine("");
  WriteLine("    alsa-lib, the Advanced Linux Sound Architecture's library");
  WriteLine("      -> https://www.alsa-project.org/");
  WriteLine("");
}

void ParseCommandLine(std::string& deviceName, int argc, const char* const* argv) {
  int skip = 0;
  for (int i = 0; i < argc; ++i) {
    if (skip > 0) {
      --skip;
      continue;
    }
    if (std::string(argv[i]) == "--device" && i + 1 < argc) {
      deviceName = argv[i + 1];
      skip = 1;
    }
  }
}

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    int opened = open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    if (opened >= 0) close(opened);
    WriteLine("[uEntry] ERROR: cannot open /dev/null for standard descriptor " + std::to_string(fd));
    Halt(ExitUnhandled);
  }
}

// The memory that ran out: with a limit of the address space (ulimit -v), that limit.
static std::string OutOfMemoryLine() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "[uEntry] ERROR: out of memory";
  return "[uEntry] ERROR: out of memory: the process may use only " + std::to_string(limit.rlim_cur >> 20) +
         " MiB of address space (ulimit -v)";
}

// What Mesa's software renderer maps as it loads and sets up its context, beyond what
// the program has mapped by then (its driver and LLVM: about 250 MiB on two cores).
// Under a limit that leaves it less it fails in ways of its own that name nothing, a
// segmentation fault in glXCreateContext among them, and no show fits in that anyway.
static constexpr std::uint64_t RendererAddressSpace = 272ull << 20;

// The address space the process has mapped now; 0 when the system cannot tell.
static std::uint64_t MappedAddressSpace() {
  std::uint64_t pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(statm, "%" SCNu64, &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * std::uint64_t(sysconf(_SC_PAGESIZE));
}

// A limit of the address space (ulimit -v) that leaves GL's renderer too little ends
// the program before Mesa meets it, with the line of memory that ran out.
static void CheckRoomForTheRenderer() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  if (std::uint64_t(limit.rlim_cur) >= MappedAddressSpace() + RendererAddressSpace) return;
  WriteLine(OutOfMemoryLine());
  Halt(ExitUnhandled);
}

void RunTolvane(int argc, const char* const* argv) {
  OpenStandardDescriptors();
  // Line-buffered even into a pipe, so that whoever watches the output sees each line
  // as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    WriteBanner();
    std::string deviceName = "default";
    ParseCommandLine(deviceName, argc, argv);
    CheckRoomForTheRenderer();
    // The engine lives until the process ends inside Run.
    TTolvane* engine = new TTolvane(ShortString(deviceName));
    engine->LoadResources();
    ComposeScene(*engine);
    engine->Run();
  } catch (const std::bad_alloc& error) {
    WriteLine(OutOfMemoryLine());
    HaltUnhandled(error);
  } catch (const std::exception& error) {
    HaltUnhandled(error);
  }
}
