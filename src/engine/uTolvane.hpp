// The engine: the display, the loaded assets, the layers, and the main loop that
// draws them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/uALSA.hpp"
#include "audio/uWAV.hpp"
#include "display/uGLX.hpp"
#include "engine/uBundle.hpp"
#include "text/uFont.hpp"

// Texture names and their records, in the order they were registered. A name may
// appear more than once; a lookup finds the first.
using TTextureRegistry = std::vector<std::pair<std::string, TTexture>>;

// What the main loop keeps between its passes.
struct TLoopState {
  double LastFrame = 0;       // wall-clock reading of the last drawn frame
  double LastReport = 0;      // wall-clock reading of the last frames-per-second line
  std::int32_t Frames = 0;    // frames drawn since the last report
  std::uint32_t Reports = 0;  // reports written so far
};

// A rectangle of a window in pixels, from its lower left corner as GL counts.
struct TViewport {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};

// Where a frame goes in a window of `width` x `height` pixels: the largest rectangle of
// the design's shape (DesignWidth x DesignHeight, 16:9), centred, its size rounded to
// whole pixels. A window of another shape shows black bars above and below or at the
// sides; one that is 16:9 to within a pixel is filled whole, without a bar of a single
// pixel.
TViewport FitDesignViewport(std::int32_t width, std::int32_t height);

class TTolvane {
 public:
  // Creates the display (connection, hidden window, current GL context).
  explicit TTolvane(const std::string& deviceName);

  // Appends a layer; the order of the calls is the drawing order.
  void AddRenderer(const IRendererRef& renderer);

  // Loads every resource of the running executable's bundle, or of `bundle`.
  void LoadResources();
  void LoadResources(const TResourceBundle& bundle);
  // Stores `texture` under the resource name without "TEX_", in lower case.
  void RegisterTexture(const std::string& resourceName, const TTexture& texture);
  // The texture registered under `name` in any case; ends the process with exit code
  // 123 when there is none.
  TTexture GetTexture(const std::string& name);

  // Shows the window, starts the song and draws until the process ends. Never returns.
  [[noreturn]] void Run();
  // The steps of Run before its loop, and one pass of the loop (which ends the process
  // on Escape, on the window's destruction or an X error that says it is gone, and
  // after the 77th report). StartLoop is
  // StartRun without showing the window and starting the song.
  TLoopState StartRun();
  TLoopState StartLoop();
  void RunPass(TLoopState& state);
  // Draws one frame of every layer of the current scene and presents it in the window,
  // or hands it to FrameSink when that is set.
  void RenderFrame();
  // Draws one frame of every layer of the current scene into the bound framebuffer,
  // `width` x `height` pixels, without presenting it: all of it cleared to black, the
  // layers in the rectangle FitDesignViewport gives.
  void DrawFrame(std::int32_t width, std::int32_t height);

  std::unique_ptr<TTolvaneDisplay> Display;
  TTextureRegistry Textures;
  TTextureAtlas FontAtlas;
  std::unique_ptr<TWAV> Song;
  std::string DeviceName;
  std::unique_ptr<TALSA> Player;
  double FrameTime = 0;
  IRendererDynArray Renderers;
  bool Initialized = false;
  // Where the loop's frames go instead of the window: an offscreen capture draws each
  // one into its own target with DrawFrame. Empty in the program.
  std::function<void()> FrameSink;
};
