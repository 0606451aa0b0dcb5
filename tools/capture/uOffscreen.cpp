#include "uOffscreen.hpp"

#include <GL/gl.h>

#include <string>

#include "uCaptureOptions.hpp"

static std::string SizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

static int ConfigAttribute(Display* display, GLXFBConfig config, int attribute) {
  int value = 0;
  glXGetFBConfigAttrib(display, config, attribute, &value);
  return value;
}

// The first of the screen's frame buffer configurations that can make pbuffers and
// that `wanted` accepts, or null.
template <typename TWanted>
static GLXFBConfig FindPbufferConfig(TTolvaneDisplay& display, TWanted wanted) {
  int count = 0;
  GLXFBConfig* configs = glXGetFBConfigs(display.XDisplay, display.Screen, &count);
  GLXFBConfig found = nullptr;
  for (int i = 0; i < count && !found; ++i)
    if ((ConfigAttribute(display.XDisplay, configs[i], GLX_DRAWABLE_TYPE) & GLX_PBUFFER_BIT) && wanted(configs[i]))
      found = configs[i];
  if (configs) XFree(configs);
  return found;
}

// The frame buffer configuration of the display's visual.
static GLXFBConfig VisualConfig(TTolvaneDisplay& display) {
  return FindPbufferConfig(display, [&](GLXFBConfig config) {
    return VisualID(ConfigAttribute(display.XDisplay, config, GLX_VISUAL_ID)) == display.VisualInfo->visualid;
  });
}

// A configuration like `own` in everything but eight bits of alpha, or null. Mesa's
// software GL keeps such a picture as blue, green, red, alpha, and reading it back in
// that order is a plain copy (0.6 ms a 1920x1080 frame against 2.0 ms converted from
// the picture without alpha). Nothing the engine draws reads the alpha it writes (it
// blends by the source's alpha only), so red, green and blue stay the window's to the
// last bit.
static GLXFBConfig AlphaTwin(TTolvaneDisplay& display, GLXFBConfig own) {
  return FindPbufferConfig(display, [&](GLXFBConfig config) {
    bool same = ConfigAttribute(display.XDisplay, config, GLX_ALPHA_SIZE) == 8;
    for (int attribute : {GLX_RED_SIZE, GLX_GREEN_SIZE, GLX_BLUE_SIZE, GLX_DEPTH_SIZE, GLX_STENCIL_SIZE,
                          GLX_DOUBLEBUFFER, GLX_SAMPLES, GLX_RENDER_TYPE, GLX_CONFIG_CAVEAT})
      same = same && ConfigAttribute(display.XDisplay, config, attribute) ==
                         ConfigAttribute(display.XDisplay, own, attribute);
    return same;
  });
}

// X errors while the pbuffer is made are the capture's to report, not Xlib's to end
// the process with.
static int XErrorCode = 0;
static int NoteXError(Display*, XErrorEvent* event) {
  XErrorCode = event->error_code;
  return 0;
}

// Makes a pbuffer of `config` and the display's context current on it. Returns the
// pbuffer, or 0 with XErrorCode set when the X server or GL refuses.
static GLXPbuffer MakeCurrentPbuffer(TTolvaneDisplay& display, GLXFBConfig config, int width, int height) {
  const int attributes[] = {GLX_PBUFFER_WIDTH, width, GLX_PBUFFER_HEIGHT, height, GLX_PRESERVED_CONTENTS, True, None};
  XSync(display.XDisplay, False);
  XErrorCode = 0;
  auto previous = XSetErrorHandler(NoteXError);
  GLXPbuffer pbuffer = glXCreatePbuffer(display.XDisplay, config, attributes);
  XSync(display.XDisplay, False);
  const bool current =
      pbuffer && !XErrorCode && glXMakeContextCurrent(display.XDisplay, pbuffer, pbuffer, display.Context);
  XSync(display.XDisplay, False);
  if ((!current || XErrorCode) && pbuffer) {
    glXDestroyPbuffer(display.XDisplay, pbuffer);
    XSync(display.XDisplay, False);
    pbuffer = 0;
  }
  XSetErrorHandler(previous);
  return pbuffer;
}

TOffscreenTarget::TOffscreenTarget(TTolvaneDisplay& display, std::int32_t width, std::int32_t height)
    : FDisplay(display), FWidth(width), FHeight(height) {
  GLXFBConfig own = VisualConfig(display);
  if (!own)
    throw ECaptureError("this X server's OpenGL cannot draw offscreen (no pbuffer for the program's visual)");
  const int maxWidth = ConfigAttribute(display.XDisplay, own, GLX_MAX_PBUFFER_WIDTH);
  const int maxHeight = ConfigAttribute(display.XDisplay, own, GLX_MAX_PBUFFER_HEIGHT);
  if (width > maxWidth || height > maxHeight)
    throw ECaptureError("--size " + SizeText(width, height) +
                            " is larger than this OpenGL can draw offscreen (at most " + SizeText(maxWidth, maxHeight) +
                            ")",
                        2);

  // The twin with alpha first; a GL that will not put the program's context on it
  // (strictly, GLX asks for the same colour sizes) gets the visual's own.
  GLXFBConfig twin = AlphaTwin(display, own);
  if (twin) FPbuffer = MakeCurrentPbuffer(display, twin, width, height);
  if (!FPbuffer) FPbuffer = MakeCurrentPbuffer(display, own, width, height);
  if (!FPbuffer)
    throw ECaptureError("cannot make an offscreen picture of " + SizeText(width, height) + " (X error " +
                        std::to_string(XErrorCode) + ")");

  // What a window shows before its first frame: black, the colour GL clears to.
  glClear(GL_COLOR_BUFFER_BIT);
}

TOffscreenTarget::~TOffscreenTarget() {
  glXMakeContextCurrent(FDisplay.XDisplay, FDisplay.Window, FDisplay.Window, FDisplay.Context);
  glXDestroyPbuffer(FDisplay.XDisplay, FPbuffer);
}

// Blue, green, red, alpha: the order Mesa's software GL keeps the picture in (above).
// Pixel buffer objects were measured too: the software GL reads back into them just as
// synchronously, and they gained nothing.
void TOffscreenTarget::ReadFrame(std::uint8_t* bytes) {
  glReadPixels(0, 0, FWidth, FHeight, GL_BGRA, GL_UNSIGNED_BYTE, bytes);
}
