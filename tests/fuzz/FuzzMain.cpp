// One libFuzzer executable per target; TOLVANE_FUZZ_TARGET names its body.
#include <fcntl.h>
#include <unistd.h>

#include "FuzzTargets.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The units log every step to standard output; libFuzzer reports on standard error.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return TOLVANE_FUZZ_TARGET(data, size);
}
