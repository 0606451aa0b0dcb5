// Writes a copy of the program with a bundle of named files.
//
//   tolvane-bundle --program IN --output OUT [--manifest FILE] [NAME=PATH ...]
//
// A manifest holds one NAME=PATH line per resource. Any bundle that IN already
// carries is replaced.
#include <cstdio>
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

int main(int argc, char** argv) {
  std::string program, output;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (argument == "--output" && i + 1 < argc) {
      output = argv[++i];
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
      std::fprintf(stderr, "usage: tolvane-bundle --program IN --output OUT [--manifest FILE] [NAME=PATH ...]\n");
      return 2;
    }
  }
  if (program.empty() || output.empty()) {
    std::fprintf(stderr, "usage: tolvane-bundle --program IN --output OUT [--manifest FILE] [NAME=PATH ...]\n");
    return 2;
  }
  try {
    WriteBundledProgram(program, output, files);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvane-bundle: %s\n", error.what());
    return 1;
  }
  return 0;
}
