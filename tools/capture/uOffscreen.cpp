#define GL_GLEXT_PROTOTYPES 1
#include "uOffscreen.hpp"

#include <GL/gl.h>
#include <GL/glext.h>

#include <string>

#include "uCaptureOptions.hpp"

static std::string SizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// The frame buffer configuration of the display's visual that can make pbuffers.
static GLXFBConfig PbufferConfig(TTolvaneDisplay& display) {
  int count = 0;
  GLXFBConfig* configs = glXGetFBConfigs(display.XDisplay, display.Screen, &count);
  GLXFBConfig found = nullptr;
  for (int i = 0; i < count && !found; ++i) {
    int visual = 0, drawables = 0;
    glXGetFBConfigAttrib(display.XDisplay, configs[i], GLX_VISUAL_ID, &visual);
    glXGetFBConfigAttrib(display.XDisplay, configs[i], GLX_DRAWABLE_TYPE, &drawables);
    if (VisualID(visual) == display.VisualInfo->visualid && (drawables & GLX_PBUFFER_BIT)) found = configs[i];
  }
  if (configs) XFree(configs);
  return found;
}

// X errors while the pbuffer is made are the capture's to report, not Xlib's to end
// the process with.
static int XErrorCode = 0;
static int NoteXError(Display*, XErrorEvent* event) {
  XErrorCode = event->error_code;
  return 0;
}

TOffscreenTarget::TOffscreenTarget(TTolvaneDisplay& display, std::int32_t width, std::int32_t height,
                                   std::size_t readAhead)
    : FDisplay(display), FWidth(width), FHeight(height) {
  GLXFBConfig config = PbufferConfig(display);
  if (!config)
    throw ECaptureError("this X server's OpenGL cannot draw offscreen (no pbuffer for the program's visual)");
  int maxWidth = 0, maxHeight = 0;
  glXGetFBConfigAttrib(display.XDisplay, config, GLX_MAX_PBUFFER_WIDTH, &maxWidth);
  glXGetFBConfigAttrib(display.XDisplay, config, GLX_MAX_PBUFFER_HEIGHT, &maxHeight);
  if (width > maxWidth || height > maxHeight)
    throw ECaptureError("--size " + SizeText(width, height) +
                            " is larger than this OpenGL can draw offscreen (at most " + SizeText(maxWidth, maxHeight) +
                            ")",
                        2);

  const int attributes[] = {GLX_PBUFFER_WIDTH, width, GLX_PBUFFER_HEIGHT, height, GLX_PRESERVED_CONTENTS, True, None};
  XSync(display.XDisplay, False);
  XErrorCode = 0;
  auto previous = XSetErrorHandler(NoteXError);
  FPbuffer = glXCreatePbuffer(display.XDisplay, config, attributes);
  XSync(display.XDisplay, False);
  const bool current =
      FPbuffer && !XErrorCode && glXMakeContextCurrent(display.XDisplay, FPbuffer, FPbuffer, display.Context);
  XSync(display.XDisplay, False);
  XSetErrorHandler(previous);
  if (!current || XErrorCode)
    throw ECaptureError("cannot make an offscreen picture of " + SizeText(width, height) + " (X error " +
                        std::to_string(XErrorCode) + ")");

  // What a window shows before its first frame: black, the colour GL clears to.
  glClear(GL_COLOR_BUFFER_BIT);
  // Rows without gaps, whatever the width. Blue, green and red, three bytes a pixel:
  // the least to read back and to pipe, and the colour conversion that ffmpeg does
  // fastest (half the time of four bytes a pixel).
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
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
  glXMakeContextCurrent(FDisplay.XDisplay, FDisplay.Window, FDisplay.Window, FDisplay.Context);
  glXDestroyPbuffer(FDisplay.XDisplay, FPbuffer);
}

void TOffscreenTarget::StartReading() {
  if (FPixelBuffers.empty()) {
    glReadPixels(0, 0, FWidth, FHeight, GL_BGR, GL_UNSIGNED_BYTE, FMemory.data());
    FPending = 1;
    return;
  }
  const std::size_t slot = (FOldest + FPending) % FPixelBuffers.size();
  glBindBuffer(GL_PIXEL_PACK_BUFFER, FPixelBuffers[slot]);
  glReadPixels(0, 0, FWidth, FHeight, GL_BGR, GL_UNSIGNED_BYTE, nullptr);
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
