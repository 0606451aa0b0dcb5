// An offscreen picture of the capture's size: a GLX pixel buffer (pbuffer) made with
// the display's own visual, on which the engine's GL context then draws. The X server
// and GL treat it as they treat the window, so a frame drawn there is the frame the
// window would show, to the last bit (a framebuffer object is not: GL rasterizes it
// upside down relative to a window, and rounds a few pixels differently). Frames are
// read back through a ring of pixel buffer objects, so that reading one overlaps
// drawing the next.
#pragma once

#include <GL/glx.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "display/uGLX.hpp"

class TOffscreenTarget {
 public:
  // Creates the pbuffer of `width` x `height`, makes the display's context current on
  // it and clears it to black, as a window is before its first frame. With `readAhead`
  // 0 frames are read straight into memory; otherwise up to that many wait in pixel
  // buffers. Throws ECaptureError when the X server cannot make that size.
  TOffscreenTarget(TTolvaneDisplay& display, std::int32_t width, std::int32_t height, std::size_t readAhead);
  ~TOffscreenTarget();
  TOffscreenTarget(const TOffscreenTarget&) = delete;
  TOffscreenTarget& operator=(const TOffscreenTarget&) = delete;

  std::size_t FrameBytes() const { return std::size_t(FWidth) * std::size_t(FHeight) * 3; }
  // Starts reading the current picture back.
  void StartReading();
  // True while a read that has not been taken is waiting.
  bool Pending() const { return FPending > 0; }
  // True when every read slot is taken: the oldest frame must be taken first.
  bool Full() const { return FPending == (FPixelBuffers.empty() ? 1 : FPixelBuffers.size()); }
  // The oldest waiting picture: rows from the bottom up, without gaps, 3 bytes a pixel
  // (blue, green, red). Valid until ReleaseFrame.
  const std::uint8_t* TakeFrame();
  void ReleaseFrame();

 private:
  TTolvaneDisplay& FDisplay;
  std::int32_t FWidth;
  std::int32_t FHeight;
  GLXPbuffer FPbuffer = 0;
  std::vector<std::uint32_t> FPixelBuffers;
  std::vector<std::uint8_t> FMemory;  // the read target without pixel buffers
  std::size_t FOldest = 0;            // the slot of the oldest waiting read
  std::size_t FPending = 0;           // reads started and not yet released
  bool FMapped = false;
};
