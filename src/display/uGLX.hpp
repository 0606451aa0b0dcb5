// The display: the X connection, the one fullscreen window and its GL context, with
// the GL state every layer relies on (2D texturing, alpha blending).
#pragma once

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>

#include "../scene/uShared.hpp"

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
  // and sets the fixed GL state. The window takes part in WM_DELETE_WINDOW, and X errors
  // about it once it has been destroyed do not end the process.
  TTolvaneDisplay();

  // Maps the window, once.
  void Show();
  // Reads the window's current size into Width and Height.
  void UpdateSize();
  // True for the window manager's request to close the window (WM_DELETE_WINDOW).
  bool IsCloseRequest(const XEvent& event) const;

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
};

// Returns when no GL error is pending; otherwise writes "step: GL ERROR: text" and
// ends the process with exit code 200.
void CheckGLError(const std::string& step);
