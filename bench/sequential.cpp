// The program with its assets decompressed one after the other, each when its loader
// asks for it, with nothing read ahead on the other core: the plain way that reading
// ahead is measured against (scripts/bench.sh gives it the program's own bundle).
#include "engine/uBundle.hpp"
#include "engine/uEntry.hpp"

int main(int argc, char** argv) {
  SetBundleReadAhead(false);
  RunTolvane(argc, argv);
}
