// The capture's floor: the capture's own engine, bundle, offscreen target and virtual
// clock draw the same frames as the capture with the same options, but nothing is read
// back and nothing is encoded. Each frame is finished (glFinish), as reading it back
// would finish it. Prints the frames and the seconds the drawing took.
#include <GL/gl.h>

#include <chrono>
#include <cstdio>

#include "uCapture.hpp"
#include "uCaptureOptions.hpp"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    const TCaptureOptions options = ParseCaptureOptions(argc, argv);
    CatchEngineEnds();
    TCapture capture(options, TOLVANE_CAPTURE_PROGRAM);
    const std::int64_t frames = capture.CountFrames(options.FrameLimit);
    const auto start = std::chrono::steady_clock::now();
    capture.DrawFrames(frames, [](std::int64_t) { glFinish(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "floor: %lld frames of %dx%d drawn in %.2f s\n", (long long)frames, options.Width,
                 options.Height, seconds);
    return 0;
  } catch (const ECaptureError& error) {
    std::fprintf(stderr, "floor: %s\n", error.what());
    return error.ExitCode;
  } catch (const EEngineEnded& end) {
    std::fprintf(stderr, "floor: the engine ended with exit code %d\n", end.Code);
    return 1;
  }
}
