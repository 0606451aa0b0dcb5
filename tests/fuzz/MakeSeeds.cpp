// Writes the seed corpus of every fuzz target: <directory>/<target>/seed-<n>.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "FuzzTargets.hpp"

// Makes a subdirectory for each target and writes that target's seeds into it in binary, numbered
// from 0; mkdir results are not checked, so existing directories are reused, and a missing one
// surfaces as a failed write, which returns 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  mkdir(directory.c_str(), 0755);
  for (const std::string& name : FuzzTargetNames()) {
    mkdir((directory + "/" + name).c_str(), 0755);
    int index = 0;
    for (const std::string& seed : FuzzSeeds(name)) {
      const std::string path = directory + "/" + name + "/seed-" + std::to_string(index++);
      if (!(std::ofstream(path, std::ios::binary) << seed)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
  }
  return 0;
}
