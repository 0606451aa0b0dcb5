#include "engine/uEntry.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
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

void RunTolvane(int argc, const char* const* argv) {
  OpenStandardDescriptors();
  // Line-buffered even into a pipe, so that whoever watches the output sees each line
  // as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    WriteBanner();
    std::string deviceName = "default";
    ParseCommandLine(deviceName, argc, argv);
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
