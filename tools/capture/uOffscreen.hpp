// An offscreen picture of the capture's size in the current GL context: a framebuffer
// object that every frame is drawn into, read back through a ring of pixel buffer
// objects so that reading one frame overlaps drawing the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class TOffscreenTarget {
 public:
  // Creates the framebuffer of `width` x `height`, binds it for drawing and reading,
  // and clears it to black. With `readAhead` 0 frames are read straight into memory;
  // otherwise up to that many frames wait in pixel buffers. Throws ECaptureError
  // when this GL cannot draw that size.
  TOffscreenTarget(std::int32_t width, std::int32_t height, std::size_t readAhead);
  ~TOffscreenTarget();
  TOffscreenTarget(const TOffscreenTarget&) = delete;
  TOffscreenTarget& operator=(const TOffscreenTarget&) = delete;

  std::size_t FrameBytes() const { return std::size_t(FWidth) * std::size_t(FHeight) * 4; }
  // Starts reading the current picture back.
  void StartReading();
  // True while a read that has not been taken is waiting.
  bool Pending() const { return FPending > 0; }
  // True when every read slot is taken: the oldest frame must be taken first.
  bool Full() const { return FPending == (FPixelBuffers.empty() ? 1 : FPixelBuffers.size()); }
  // The oldest waiting picture: rows from the bottom up, 4 bytes a pixel (B, G, R, and
  // a byte to ignore). Valid until ReleaseFrame.
  const std::uint8_t* TakeFrame();
  void ReleaseFrame();

 private:
  std::int32_t FWidth;
  std::int32_t FHeight;
  std::uint32_t FFramebuffer = 0;
  std::uint32_t FColour = 0;
  std::vector<std::uint32_t> FPixelBuffers;
  std::vector<std::uint8_t> FMemory;  // the read target without pixel buffers
  std::size_t FOldest = 0;   // the slot of the oldest waiting read
  std::size_t FPending = 0;  // reads started and not yet released
  bool FMapped = false;
};
