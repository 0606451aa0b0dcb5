// Writes a copy of the program with a bundle of named files, or with the bundle that
// another file carries.
//
//   tolvane-bundle --program IN --output OUT [--level N] [--no-flac] [--manifest FILE] [NAME=PATH ...]
//   tolvane-bundle --program IN --output OUT --bundle-of FILE
//
// A manifest holds one NAME=PATH line per resource. --level is the zstd level (1 to 22)
// of the resources that compression shrinks; 0 stores every one as it is (the default).
// A WAV file of 16-bit samples goes as FLAC where that is smaller, unless --no-flac
// (the bench's program with the song by zstd).
// --bundle-of copies FILE's bundle as it lies there, without compressing anything again;
// /dev/null as IN gives a file that is a bundle alone. Any bundle that IN already
// carries is replaced.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/uBundle.hpp"

static bool AddNamedFile(const std::string& argument,
                         std::vector<std::pair<std::string, std::string>>& files) {
  std::size_t equals = argument.find('=');
  if (equals == std::string::npos) return false;
  files.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
  return true;
}

static int Usage() {
  std::fprintf(stderr,
               "usage: tolvane-bundle --program IN --output OUT [--level N] [--no-flac] [--manifest FILE] [NAME=PATH ...]\n"
               "       tolvane-bundle --program IN --output OUT --bundle-of FILE\n");
  return 2;
}

int main(int argc, char** argv) {
  std::string program, output, bundleOf;
  int level = BundleLevelRaw;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (argument == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else if (argument == "--bundle-of" && i + 1 < argc) {
      bundleOf = argv[++i];
    } else if (argument == "--no-flac") {
      SetBundleFLAC(false);
    } else if (argument == "--level" && i + 1 < argc) {
      level = std::atoi(argv[++i]);
    } else if (argument == "--manifest" && i + 1 < argc) {
      std::ifstream manifest(argv[++i]);
      if (!manifest) {
        std::fprintf(stderr, "tolvane-bundle: cannot read the manifest %s\n", argv[i]);
        return 2;
      }
      for (std::string line; std::getline(manifest, line);)
        if (!line.empty() && !AddNamedFile(line, files)) {
          std::fprintf(stderr, "tolvane-bundle: bad manifest line: %s\n", line.c_str());
          return 2;
        }
    } else if (!AddNamedFile(argument, files)) {
      return Usage();
    }
  }
  if (program.empty() || output.empty() || (!bundleOf.empty() && !files.empty())) return Usage();
  try {
    if (bundleOf.empty())
      WriteBundledProgram(program, output, files, level);
    else
      WriteProgramWithBundleOf(program, bundleOf, output);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvane-bundle: %s\n", error.what());
    return 1;
  }
  return 0;
}
