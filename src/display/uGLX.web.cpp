#include "display/uGLX.web.hpp"

#include <emscripten.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

// The canvas's size in pixels, which the page keeps at its size on screen.
EM_JS(int, CanvasWidth, (), { return Module.canvas.width; });
EM_JS(int, CanvasHeight, (), { return Module.canvas.height; });
// The page's request to end the show, taken once.
EM_JS(int, TakeEndRequest, (), {
  const requested = Module.tolvaneEndRequested ? 1 : 0;
  Module.tolvaneEndRequested = false;
  return requested;
});

// emscripten's emulation of the fixed pipeline takes the texture environment's mode
// only as an integer, and warns on every glTexEnvf: the sun layer's float call goes to
// glTexEnvi.
extern "C" void glTexEnvf(GLenum target, GLenum pname, GLfloat param) { glTexEnvi(target, pname, GLint(param)); }

// A WebGL context on the page's canvas, made current, with emscripten's emulation of
// GL 1.x set up on it (what its GLFW does when it makes a window). Not through GLFW: it
// and its Browser helper put key, mouse and pointer-lock listeners on the page, which
// cancel the viewer's Tab key before the show and, never removed, keep a finished
// program with all its memory alive. Opaque, as the program's window is, and without
// the depth and stencil buffers the layers never use. Returns 0 when the browser gives
// no context.
EM_JS(int, CreateCanvasContext, (), {
  const handle = GL.createContext(Module.canvas,
    { alpha: false, depth: false, stencil: false, antialias: false, majorVersion: 1 });
  if (!handle) return 0;
  GL.makeContextCurrent(handle);
  Module.ctx = GLctx;
  Module.useWebGL = true;
  Browser.moduleContextCreatedCallbacks.forEach((callback) => callback());
  return handle;
});

// Lets go of the context: its textures (the atlas alone is 256 MiB) go now, not when
// the canvas is collected.
EM_JS(void, ReleaseCanvasContext, (), {
  if (!GL.currentContext) return;
  const handle = GL.currentContext.handle;
  const lose = GLctx.getExtension('WEBGL_lose_context');
  if (lose) lose.loseContext();
  GL.makeContextCurrent(0);
  GL.deleteContext(handle);
  Module.ctx = null;
});

TTolvaneDisplay::TTolvaneDisplay() {
  if (CreateCanvasContext() == 0) {
    WriteLine("[uGLX] ERROR: cannot create a GLX context on this display");
    Halt(ExitGLError);
  }
  CheckGLError("glx-create-context");
  WriteLine("[uGLX] INFO: created glx context");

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
  WriteLine("[uGLX] INFO: Mapped Window");
  WriteLine("[uGLX] INFO: window visible, gl shit done, ready to go");
  Mapped = true;
}

void TTolvaneDisplay::UpdateSize() {
  Width = CanvasWidth();
  Height = CanvasHeight();
}

bool TTolvaneDisplay::TakeEndEvent() { return TakeEndRequest() != 0; }

void CloseDisplay() { ReleaseCanvasContext(); }

// The texts of the errors GL can report here, as GLU words them.
static const char* GLErrorText(GLenum error) {
  switch (error) {
    case GL_INVALID_ENUM: return "invalid enumerant";
    case GL_INVALID_VALUE: return "invalid value";
    case GL_INVALID_OPERATION: return "invalid operation";
    case GL_OUT_OF_MEMORY: return "out of memory";
    default: return "unknown error";
  }
}

void CheckGLError(const std::string& step) {
  GLenum error = glGetError();
  if (error == GL_NO_ERROR) return;
  WriteLine(ShortString(step) + ": GL ERROR: " + GLErrorText(error));
  Halt(ExitGLError);
}

// The pixels with the first and third byte of each swapped: blue-green-red-alpha
// becomes red-green-blue-alpha.
static TUInt8DynArray SwapRedAndBlue(const TUInt8DynArray& pixels) {
  TUInt8DynArray swapped(pixels.size());
  const std::uint8_t* from = pixels.data();
  std::uint8_t* to = swapped.MutableData();
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    to[i] = from[i + 2];
    to[i + 1] = from[i + 1];
    to[i + 2] = from[i];
    to[i + 3] = from[i + 3];
  }
  return swapped;
}

// A texture whose pixels wait for its first bind.
struct TPendingUpload {
  TUInt8DynArray Pixels;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t FilledRows = 0;
  GLenum Format = GL_RGBA;
  std::string Step;
};
static std::unordered_map<GLuint, TPendingUpload> PendingUploads;

GLuint UploadTexture(const TUInt8DynArray& pixels, std::int32_t width, std::int32_t height, std::int32_t filledRows,
                     GLenum format, bool, const std::string& step) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  PendingUploads[name] = TPendingUpload{pixels, width, height, std::clamp(filledRows, 0, height), format, step};
  return name;
}

// Gives WebGL the pixels of the texture bound now.
static void HandOverPixels(const TPendingUpload& upload) {
  TUInt8DynArray filled = upload.Pixels.View(0, std::size_t(upload.Width) * std::size_t(upload.FilledRows) * 4);
  // The swapped copy lives only for the upload: WebGL keeps its own.
  if (upload.Format == GL_BGRA) filled = SwapRedAndBlue(filled);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, upload.Width, upload.Height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  if (upload.FilledRows > 0)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, upload.Width, upload.FilledRows, GL_RGBA, GL_UNSIGNED_BYTE, filled.data());
  // A GL that cannot store the texture (out of memory) would leave its layer blank.
  CheckGLError(upload.Step);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// emscripten's own glBindTexture, which every bind reaches through the one below.
extern "C" void emscripten_glBindTexture(GLenum target, GLuint texture);

// The layers bind a texture before they draw with it: its pixels go to WebGL then.
extern "C" void glBindTexture(GLenum target, GLuint texture) {
  emscripten_glBindTexture(target, texture);
  auto pending = PendingUploads.find(texture);
  if (pending == PendingUploads.end()) return;
  TPendingUpload upload = std::move(pending->second);
  PendingUploads.erase(pending);
  HandOverPixels(upload);
}
