// An offscreen picture of the capture's size: a GLX pixel buffer (pbuffer) made with
// the configuration of the display's own visual (with alpha where the server has it),
// on which the engine's GL context then draws. The X server and GL treat it as they
// treat the window, so a frame drawn there is the frame the window would show, to the
// last bit (a framebuffer object is not: GL rasterizes it upside down relative to a
// window, and rounds a few pixels differently).
#pragma once

#include <GL/glx.h>

#include <cstddef>
#include <cstdint>

#include "display/uGLX.hpp"

class TOffscreenTarget {
 public:
  // Creates the pbuffer of `width` x `height`, makes the display's context current on
  // it and clears it to black, as a window is before its first frame. Throws
  // ECaptureError when the X server cannot make that size.
  TOffscreenTarget(TTolvaneDisplay& display, std::int32_t width, std::int32_t height);
  ~TOffscreenTarget();
  TOffscreenTarget(const TOffscreenTarget&) = delete;
  TOffscreenTarget& operator=(const TOffscreenTarget&) = delete;

  // Reads the current picture into `bytes` (width x height x 4 of them): rows from
  // the bottom up, without gaps, four bytes a pixel (blue, green, red, alpha).
  void ReadFrame(std::uint8_t* bytes);

 private:
  TTolvaneDisplay& FDisplay;
  std::int32_t FWidth;
  std::int32_t FHeight;
  GLXPbuffer FPbuffer = 0;
};
