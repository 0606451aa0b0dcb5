// The display: the X connection, the one fullscreen window and its GL context, with
// the GL state every layer relies on (2D texturing, alpha blending).
#pragma once

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>

#include "scene/uShared.hpp"

// One loaded picture: the pixel bytes as stored, and the GL texture made from them.
struct TTexture {
  std::string Name;
  TUInt8DynArray Data;
  std::uint32_t TextureID = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};

class TTolvaneDisplay {
 public:
  // Opens the connection, creates the hidden window and the context, makes it current
  // and sets the fixed GL state. Three cases are handled on purpose where Xlib or GL
  // would otherwise crash or end the process with a protocol error: no X display to
  // open, and a context that cannot be created or made current, each end with a line
  // of its own and exit code 200; without a window manager (no "_NET_WM_STATE" atoms)
  // the fullscreen property is not set and the window keeps its 1 x 1 pixels. The window
  // takes part in WM_DELETE_WINDOW and _NET_WM_PING and names its process and machine
  // (_NET_WM_PID, WM_CLIENT_MACHINE), its title ("Tolvane" in WM_NAME and _NET_WM_NAME)
  // and its class ("tolvane", "Tolvane"), all before it is mapped. An X or GLX error
  // that says the window is gone (BadWindow, BadDrawable and GLX's drawable errors
  // about it) does not end the process: it is recorded, and IsWindowLost says so from
  // then on.
  TTolvaneDisplay();

  // Maps the window, once.
  void Show();
  // Reads the window's current size into Width and Height.
  void UpdateSize();
  // Shows the frame drawn into the window.
  void Present();
  // Takes at most one pending event of the window, as the main loop does once a pass:
  // true when it ends the show (Escape, the window's destruction, the window manager's
  // request to close it); a ping is answered.
  bool TakeEndEvent();
  // True for the window manager's request to close the window (WM_DELETE_WINDOW).
  bool IsCloseRequest(const XEvent& event) const;
  // Answers the window manager's question whether the show still takes its events
  // (_NET_WM_PING); any other event is left alone.
  void AnswerPing(const XEvent& event);
  // True once an X error has said that the window is gone: nothing more may be drawn.
  bool IsWindowLost() const;

  bool Mapped = false;
  Display* XDisplay = nullptr;
  ::Window RootWindow = 0;
  std::int32_t Screen = 0;
  XVisualInfo* VisualInfo = nullptr;
  ::Window Window = 0;
  GLXContext Context = nullptr;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  Atom WMProtocols = 0;
  Atom WMDeleteWindow = 0;
  Atom NetWMPing = 0;
};

// Makes one GL texture of `width` x `height` pixels from `pixels`, four bytes each in
// `format` (GL_BGRA for the pictures, GL_RGBA for the font atlas), with nearest filtering
// and no mipmaps, and leaves it bound to GL_TEXTURE_2D. `clampToEdge` also sets both
// wrap modes to GL_CLAMP_TO_EDGE. Returns the texture's name. A GL error after the
// upload (out of memory) writes "step: GL ERROR: text" and ends with exit code 200.
// Only the first `filledRows` rows may hold anything but zeros (the font atlas's glyphs);
// GL gets every row all the same, as it leaves a texture made without pixels undefined.
GLuint UploadTexture(const TUInt8DynArray& pixels, std::int32_t width, std::int32_t height, std::int32_t filledRows,
                     GLenum format, bool clampToEdge, const std::string& step);

// Returns when no GL error is pending; otherwise writes "step: GL ERROR: text" and
// ends the process with exit code 200.
void CheckGLError(const std::string& step);
