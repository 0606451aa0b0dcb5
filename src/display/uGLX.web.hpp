// The display in a web page: the page's canvas with a GL context (WebGL under
// emscripten's fixed-pipeline emulation), with the GL state every layer relies on
// (2D texturing, alpha blending). The browser build's twin of uGLX.hpp: the same
// records and calls, without the X window behind them.
#pragma once

#include <GL/gl.h>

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
  // Makes the canvas's context current and sets the fixed GL state. A context that
  // cannot be made ends with a line of its own and exit code 200.
  TTolvaneDisplay();

  // Says that the canvas is on show, once.
  void Show();
  // Reads the canvas's current size in pixels into Width and Height.
  void UpdateSize();
  // The browser shows the frame drawn when the animation frame returns.
  void Present() {}
  // True once the page has asked to end the show (Escape, or leaving fullscreen).
  bool TakeEndEvent();
  // A canvas is never destroyed under the show.
  bool IsWindowLost() const { return false; }

  bool Mapped = false;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};

// Lets go of the canvas's GL context and its textures once the program has ended, so
// that a page that plays the show again holds nothing of this run.
void CloseDisplay();

// Makes one GL texture of `width` x `height` pixels from `pixels`, four bytes each in
// `format` (GL_BGRA for the pictures, GL_RGBA for the font atlas), with nearest filtering
// and no mipmaps, and leaves it bound to GL_TEXTURE_2D. Returns the texture's name.
// The pixels go to WebGL when a layer first binds the texture (glBindTexture below), as
// the browser copies each byte through to its GL process, and the scene draws only a
// few of the pictures the program loads. Then: WebGL takes no GL_BGRA, so such pixels
// are handed over with red and blue swapped; only the first `filledRows` rows are handed
// over, as WebGL zeroes a texture made without pixels; both wrap modes are
// GL_CLAMP_TO_EDGE (`clampToEdge` or not), as WebGL 1 draws no other for most pictures.
// A GL error after the upload (out of memory) writes "step: GL ERROR: text" and ends
// with exit code 200.
GLuint UploadTexture(const TUInt8DynArray& pixels, std::int32_t width, std::int32_t height, std::int32_t filledRows,
                     GLenum format, bool clampToEdge, const std::string& step);

// Returns when no GL error is pending; otherwise writes "step: GL ERROR: text" and
// ends the process with exit code 200.
void CheckGLError(const std::string& step);
