#include "display/uGLX.hpp"

#include <GL/glu.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>

// The error handler that was in place before ours: Xlib's own, which reports the error
// and ends the process.
static XErrorHandler PreviousErrorHandler = nullptr;
static ::Window OwnWindow = 0;

// Once another client (a window manager, xdotool) has destroyed the window, a frame may
// still be drawn into it before the DestroyNotify is read, and those requests fail. The
// main loop ends with that event; the errors must not end the process first.
static int LetThroughErrorsOfTheDestroyedWindow(Display* display, XErrorEvent* error) {
  if (error->resourceid == OwnWindow && (error->error_code == BadWindow || error->error_code == BadDrawable))
    return 0;
  return PreviousErrorHandler(display, error);
}

TTolvaneDisplay::TTolvaneDisplay() {
  XDisplay = XOpenDisplay(nullptr);
  if (XDisplay == nullptr) {
    const char* name = std::getenv("DISPLAY");
    WriteLine(std::string("[uGLX] ERROR: cannot open the X display \"") + (name ? name : "") +
              "\" (is an X server running, and is DISPLAY set?)");
    Halt(ExitGLError);
  }
  RootWindow = DefaultRootWindow(XDisplay);
  Screen = DefaultScreen(XDisplay);

  int visualRequest[] = {GLX_RGBA, GLX_DOUBLEBUFFER, None};
  VisualInfo = glXChooseVisual(XDisplay, Screen, visualRequest);
  Assert(VisualInfo != nullptr, "glx window setup, xvis_info is nil", "uGLX", 86);

  Window = XCreateSimpleWindow(XDisplay, RootWindow, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(XDisplay, Window, KeyPressMask | StructureNotifyMask);
  OwnWindow = Window;
  XErrorHandler previous = XSetErrorHandler(LetThroughErrorsOfTheDestroyedWindow);
  if (previous != LetThroughErrorsOfTheDestroyedWindow) PreviousErrorHandler = previous;
  // A window manager then asks to close the window (Alt+F4, the close button) instead
  // of cutting the connection.
  WMProtocols = XInternAtom(XDisplay, "WM_PROTOCOLS", False);
  WMDeleteWindow = XInternAtom(XDisplay, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(XDisplay, Window, &WMDeleteWindow, 1);
  XFixesHideCursor(XDisplay, RootWindow);

  // Without a window manager these atoms do not exist; setting a property named None
  // would end the process with BadAtom, so the window then simply stays as it is.
  Atom fullscreen = XInternAtom(XDisplay, "_NET_WM_STATE_FULLSCREEN", True);
  Atom wmState = XInternAtom(XDisplay, "_NET_WM_STATE", True);
  if (fullscreen != None && wmState != None)
    XChangeProperty(XDisplay, Window, wmState, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&fullscreen), 1);
  Mapped = false;

  Context = glXCreateContext(XDisplay, VisualInfo, nullptr, True);
  if (Context == nullptr) {
    WriteLine("[uGLX] ERROR: cannot create a GLX context on this display");
    Halt(ExitGLError);
  }
  CheckGLError("glx-create-context");
  WriteLine("[uGLX] INFO: created glx context");

  if (!glXMakeCurrent(XDisplay, Window, Context)) {
    WriteLine("[uGLX] ERROR: cannot make the GLX context current");
    Halt(ExitGLError);
  }
  CheckGLError("glx-make-current");
  WriteLine("[uGLX] INFO: made current");

  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  CheckGLError("gl-enables");
  WriteLine("[uGLX] INFO: enables done!");

  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  CheckGLError("blend-func");
  WriteLine("[uGLX] INFO: blend func done!");

  WriteLine("[uGLX] INFO: GL(X) setup done");
}

void TTolvaneDisplay::Show() {
  if (Mapped) return;
  XMapWindow(XDisplay, Window);
  WriteLine("[uGLX] INFO: Mapped Window");
  WriteLine("[uGLX] INFO: window visible, gl shit done, ready to go");
  Mapped = true;
}

void TTolvaneDisplay::UpdateSize() {
  XWindowAttributes attributes{};
  XGetWindowAttributes(XDisplay, Window, &attributes);
  Width = attributes.width;
  Height = attributes.height;
}

bool TTolvaneDisplay::IsCloseRequest(const XEvent& event) const {
  return event.type == ClientMessage && event.xclient.window == Window &&
         event.xclient.message_type == WMProtocols && event.xclient.format == 32 &&
         Atom(event.xclient.data.l[0]) == WMDeleteWindow;
}

void CheckGLError(const std::string& step) {
  GLenum error = glGetError();
  if (error == GL_NO_ERROR) return;
  const GLubyte* text = gluErrorString(error);
  WriteLine(ShortString(step) + ": GL ERROR: " + (text ? reinterpret_cast<const char*>(text) : "unknown error"));
  Halt(ExitGLError);
}

GLuint UploadTexture(const TUInt8DynArray& pixels, std::int32_t width, std::int32_t height, GLenum format,
                     bool clampToEdge, const std::string& step) {
  // GL reads every byte: the pages (of the program file, or never written) are mapped
  // in with one call rather than faulted in one by one.
  MapInForReading(pixels);
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, format, GL_UNSIGNED_BYTE, pixels.data());
  // A GL that cannot store the texture (out of memory) would leave its layer blank.
  CheckGLError(step);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  if (clampToEdge) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  return name;
}
