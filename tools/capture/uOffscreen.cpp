#include "uOffscreen.hpp"

#include <GL/gl.h>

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

TOffscreenTarget::TOffscreenTarget(TTolvaneDisplay& display, std::int32_t width, std::int32_t height)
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
}

TOffscreenTarget::~TOffscreenTarget() {
  glXMakeContextCurrent(FDisplay.XDisplay, FDisplay.Window, FDisplay.Window, FDisplay.Context);
  glXDestroyPbuffer(FDisplay.XDisplay, FPbuffer);
}

// Mesa's software GL keeps the picture as blue, green, red and an unused byte, and
// converts it row by row whatever is asked; red, green, blue, alpha is the order it
// converts to fastest (measured at 1920x1080: 2.2 ms a frame, against 3.1 ms for blue,
// green, red, alpha and 2.7 ms for three bytes a pixel). Pixel buffer objects were
// measured too: the software GL converts at once all the same, and they gained nothing.
void TOffscreenTarget::ReadFrame(std::uint8_t* bytes) {
  glReadPixels(0, 0, FWidth, FHeight, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
}
