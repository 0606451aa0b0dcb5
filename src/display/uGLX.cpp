#include "display/uGLX.hpp"

#include <GL/glu.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "engine/uFiles.hpp"

// The key that ends the show, Escape, as the X server numbers it.
static constexpr unsigned int EscapeKeycode = 9;

// The GLX protocol's errors about a drawable, counted from the extension's first error
// number (GL/glxproto.h).
static constexpr int GLXBadDrawable = 2, GLXBadCurrentWindow = 5, GLXBadCurrentDrawable = 11, GLXBadWindow = 12;

// The windows made here (the program makes one, tests make several), each with its
// connection, the first error number of GLX there, and whether an X error has said
// that the window is gone.
struct TOwnWindow {
  Display* Connection;
  ::Window Window;
  int GLXFirstError;
  bool Lost;
};
static std::vector<TOwnWindow> OwnWindows;

// The error handler that was in place before ours: Xlib's own, which reports the error
// and ends the process.
static XErrorHandler PreviousErrorHandler = nullptr;

static bool IsErrorAboutADrawable(const TOwnWindow& own, const XErrorEvent& error) {
  if (error.error_code == BadWindow || error.error_code == BadDrawable) return true;
  int glx = error.error_code - own.GLXFirstError;
  return own.GLXFirstError > 0 &&
         (glx == GLXBadDrawable || glx == GLXBadCurrentWindow || glx == GLXBadCurrentDrawable || glx == GLXBadWindow);
}

// Once another client (a window manager, xdotool) has destroyed the window, the frame
// being drawn goes into a window that no longer exists, and its requests fail. The
// first such error is recorded: from then on nothing is drawn (code that relies on a
// request having worked would go on with sizes it never got), and the main loop ends
// at its next pass, as on the DestroyNotify. Every other error is Xlib's to report.
static int RecordErrorsAboutOwnWindows(Display* display, XErrorEvent* error) {
  for (TOwnWindow& own : OwnWindows) {
    if (own.Connection == display && own.Window == error->resourceid && IsErrorAboutADrawable(own, *error)) {
      own.Lost = true;
      return 0;
    }
  }
  return PreviousErrorHandler(display, error);
}

// Says which process shows the window and on which machine it runs: with the close
// protocol the window manager no longer ends the client on close, and with these and
// the ping it can tell a show that hangs and offer to end it.
static void NameTheProcess(Display* display, ::Window window) {
  long pid = long(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return;
  char* names[] = {host};
  XTextProperty machine{};
  if (!XStringListToTextProperty(names, 1, &machine)) return;
  XSetWMClientMachine(display, window, &machine);
  XFree(machine.value);
}

// Gives the window its title and class, as every desktop program does: task switchers,
// docks and window rules show and match a window by them. WM_NAME is Latin-1, the
// newer _NET_WM_NAME UTF-8; the title is plain ASCII, so the bytes are the same.
static void NameTheWindow(Display* display, ::Window window) {
  static const char Title[] = "Tolvane";
  XStoreName(display, window, Title);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(Title), int(sizeof(Title) - 1));
  char name[] = "tolvane", windowClass[] = "Tolvane";
  XClassHint hint{name, windowClass};
  XSetClassHint(display, window, &hint);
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
  // GL's driver opens files of its own to find the visual: the assertion alone would
  // blame the visual for a limit of open files.
  if (VisualInfo == nullptr && !DescriptorShortage().empty())
    WriteLine("[uGLX] ERROR: too few files may be open for GL: " + DescriptorShortage());
  Assert(VisualInfo != nullptr, "glx window setup, xvis_info is nil", "uGLX", 86);

  Window = XCreateSimpleWindow(XDisplay, RootWindow, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(XDisplay, Window, KeyPressMask | StructureNotifyMask);
  int glxOpcode = 0, glxFirstEvent = 0, glxFirstError = -1;
  if (!XQueryExtension(XDisplay, "GLX", &glxOpcode, &glxFirstEvent, &glxFirstError)) glxFirstError = -1;
  OwnWindows.push_back({XDisplay, Window, glxFirstError, false});
  XErrorHandler previous = XSetErrorHandler(RecordErrorsAboutOwnWindows);
  if (previous != RecordErrorsAboutOwnWindows) PreviousErrorHandler = previous;
  // A window manager then asks to close the window (Alt+F4, the close button) instead
  // of cutting the connection, and asks now and then whether the show still answers.
  WMProtocols = XInternAtom(XDisplay, "WM_PROTOCOLS", False);
  WMDeleteWindow = XInternAtom(XDisplay, "WM_DELETE_WINDOW", False);
  NetWMPing = XInternAtom(XDisplay, "_NET_WM_PING", False);
  Atom protocols[] = {WMDeleteWindow, NetWMPing};
  XSetWMProtocols(XDisplay, Window, protocols, 2);
  NameTheProcess(XDisplay, Window);
  NameTheWindow(XDisplay, Window);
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

void TTolvaneDisplay::Present() { glXSwapBuffers(XDisplay, Window); }

bool TTolvaneDisplay::TakeEndEvent() {
  // The window manager's close request comes as a ClientMessage, which no event mask
  // selects; it ends the show like the window's destruction.
  XEvent event;
  if (!XCheckMaskEvent(XDisplay, KeyPressMask | StructureNotifyMask, &event) &&
      !XCheckTypedWindowEvent(XDisplay, Window, ClientMessage, &event))
    return false;
  if (event.type == KeyPress && event.xkey.keycode == EscapeKeycode) return true;
  if (event.type == DestroyNotify) return true;
  if (IsCloseRequest(event)) return true;
  AnswerPing(event);
  return false;
}

static bool IsProtocolMessage(const XEvent& event, ::Window window, Atom protocols, Atom protocol) {
  return event.type == ClientMessage && event.xclient.window == window && event.xclient.message_type == protocols &&
         event.xclient.format == 32 && Atom(event.xclient.data.l[0]) == protocol;
}

bool TTolvaneDisplay::IsCloseRequest(const XEvent& event) const {
  return IsProtocolMessage(event, Window, WMProtocols, WMDeleteWindow);
}

void TTolvaneDisplay::AnswerPing(const XEvent& event) {
  if (!IsProtocolMessage(event, Window, WMProtocols, NetWMPing)) return;
  // The answer is the same message, sent back to the root window.
  XEvent answer = event;
  answer.xclient.window = RootWindow;
  XSendEvent(XDisplay, RootWindow, False, SubstructureNotifyMask | SubstructureRedirectMask, &answer);
  XFlush(XDisplay);
}

bool TTolvaneDisplay::IsWindowLost() const {
  for (const TOwnWindow& own : OwnWindows)
    if (own.Connection == XDisplay && own.Window == Window) return own.Lost;
  return false;
}

void CheckGLError(const std::string& step) {
  GLenum error = glGetError();
  if (error == GL_NO_ERROR) return;
  const GLubyte* text = gluErrorString(error);
  WriteLine(ShortString(step) + ": GL ERROR: " + (text ? reinterpret_cast<const char*>(text) : "unknown error"));
  Halt(ExitGLError);
}

GLuint UploadTexture(const TUInt8DynArray& pixels, std::int32_t width, std::int32_t height, std::int32_t,
                     GLenum format, bool clampToEdge, const std::string& step) {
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
