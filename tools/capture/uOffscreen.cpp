#define GL_GLEXT_PROTOTYPES 1
#include "uOffscreen.hpp"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <string>

#include "uCaptureOptions.hpp"

static std::string SizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

TOffscreenTarget::TOffscreenTarget(std::int32_t width, std::int32_t height, std::size_t readAhead)
    : FWidth(width), FHeight(height) {
  GLint maxRenderbuffer = 0;
  GLint maxViewport[2] = {};
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, maxViewport);
  const GLint maxWidth = std::min(maxRenderbuffer, maxViewport[0]);
  const GLint maxHeight = std::min(maxRenderbuffer, maxViewport[1]);
  if (width > maxWidth || height > maxHeight)
    throw ECaptureError("--size " + SizeText(width, height) + " is larger than this OpenGL can draw (at most " +
                            SizeText(maxWidth, maxHeight) + ")",
                        2);

  glGenRenderbuffers(1, &FColour);
  glBindRenderbuffer(GL_RENDERBUFFER, FColour);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  glGenFramebuffers(1, &FFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, FFramebuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, FColour);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  const GLenum error = glGetError();
  if (status != GL_FRAMEBUFFER_COMPLETE || error != GL_NO_ERROR)
    throw ECaptureError("cannot make an offscreen picture of " + SizeText(width, height) +
                        " here (OpenGL framebuffer status " + std::to_string(status) + ", error " +
                        std::to_string(error) + ")");
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glDrawBuffer(GL_COLOR_ATTACHMENT0);
  // What a window shows before its first frame: black.
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);

  if (readAhead == 0) {
    FMemory.resize(FrameBytes());
    return;
  }
  FPixelBuffers.resize(readAhead);
  glGenBuffers(GLsizei(readAhead), FPixelBuffers.data());
  for (std::uint32_t buffer : FPixelBuffers) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(FrameBytes()), nullptr, GL_STREAM_READ);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  if (glGetError() != GL_NO_ERROR) throw ECaptureError("cannot make the pixel buffers for reading frames back");
}

TOffscreenTarget::~TOffscreenTarget() {
  if (FMapped) ReleaseFrame();
  if (!FPixelBuffers.empty()) glDeleteBuffers(GLsizei(FPixelBuffers.size()), FPixelBuffers.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &FFramebuffer);
  glDeleteRenderbuffers(1, &FColour);
}

void TOffscreenTarget::StartReading() {
  if (FPixelBuffers.empty()) {
    glReadPixels(0, 0, FWidth, FHeight, GL_BGRA, GL_UNSIGNED_BYTE, FMemory.data());
    FPending = 1;
    return;
  }
  const std::size_t slot = (FOldest + FPending) % FPixelBuffers.size();
  glBindBuffer(GL_PIXEL_PACK_BUFFER, FPixelBuffers[slot]);
  glReadPixels(0, 0, FWidth, FHeight, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
  // The layers find the pack state as they left it.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  ++FPending;
}

const std::uint8_t* TOffscreenTarget::TakeFrame() {
  if (FPixelBuffers.empty()) return FMemory.data();
  glBindBuffer(GL_PIXEL_PACK_BUFFER, FPixelBuffers[FOldest]);
  const void* bytes = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  if (bytes == nullptr) throw ECaptureError("cannot read a frame back from OpenGL (the pixel buffer does not map)");
  FMapped = true;
  return static_cast<const std::uint8_t*>(bytes);
}

void TOffscreenTarget::ReleaseFrame() {
  if (!FPixelBuffers.empty()) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, FPixelBuffers[FOldest]);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    FOldest = (FOldest + 1) % FPixelBuffers.size();
  }
  FMapped = false;
  --FPending;
}
