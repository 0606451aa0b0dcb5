#include "uEntry.hpp"

#include <cstdio>

#include "../display/uGLX.hpp"
#include "../scene/uShared.hpp"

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

void RunTolvane(int argc, const char* const* argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    WriteBanner();
    std::string deviceName = "default";
    ParseCommandLine(deviceName, argc, argv);
    TTolvaneDisplay display;
    WriteLine("[tolvane] the engine is not built yet; ending after the display set-up");
    Halt(ExitUnhandled);
  } catch (const std::exception& error) {
    HaltUnhandled(error);
  }
}
