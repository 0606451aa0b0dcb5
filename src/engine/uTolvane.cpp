#include "engine/uTolvane.hpp"

#include <GL/gl.h>

#include <cstdio>

#include "display/uBMP.hpp"

static constexpr std::int32_t FontSize = 180;
static constexpr std::uint32_t RunReports = 77;

// Lower case for the ASCII letters A to Z only; every other byte stays as it is.
static std::string LowerCaseASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

TTolvane::TTolvane(const std::string& deviceName)
    : Display(std::make_unique<TTolvaneDisplay>()),
      DeviceName(ShortString(deviceName)),
      Renderers(std::make_shared<std::vector<IRendererRef>>()) {}

void TTolvane::AddRenderer(const IRendererRef& renderer) {
  // While a frame walks the list it holds a second reference; the new layer then goes
  // into a copy, so the walk keeps the list it began with.
  if (Renderers.use_count() > 1) Renderers = std::make_shared<std::vector<IRendererRef>>(*Renderers);
  Renderers->push_back(renderer);
}

// ---------------------------------------------------------------------------------
// Assets

void TTolvane::LoadResources() { LoadResources(TResourceBundle::OpenOwn()); }

void TTolvane::LoadResources(const TResourceBundle& bundle) {
  // The resources are decompressed in order on the other core while the loaders take
  // them here: while FreeType renders the atlas and GL copies each picture.
  bundle.ReadAhead();
  for (std::size_t i = 0; i < bundle.Count(); ++i) {
    TResource resource = bundle.Item(i);
    std::string name = ShortString(resource.Name);
    WriteLine("[uTolvane] INFO: found resource \"" + name + "\"");
    if (name == "FONT") {
      FontAtlas = GenerateTextureAtlasBMP(resource, FontSize);
    } else if (name == "SONG") {
      Song = std::make_unique<TWAV>();
      Song->LoadFromResourceLazinessHack(resource);
      TALSAConfig config;
      config.Device = DeviceName;
      config.SampleRate = std::int32_t(Song->SampleRate);
      config.Channels = Song->NumChannels;
      Player = std::make_unique<TALSA>(config);
    } else if (name.rfind("TEX_", 0) == 0) {
      RegisterTexture(name, LoadTexture(resource));
    }
  }
  Assert(Player != nullptr, "no song loaded", "uTolvane", 146);
  Initialized = true;
}

void TTolvane::RegisterTexture(const std::string& resourceName, const TTexture& texture) {
  std::string key = LowerCaseASCII(ShortString(resourceName).substr(4));
  Textures.emplace_back(key, texture);
  WriteLine("[uTolvane] registered texture: " + key);
}

TTexture TTolvane::GetTexture(const std::string& name) {
  std::string key = LowerCaseASCII(ShortString(name));
  for (const auto& [registered, texture] : Textures)
    if (registered == key) return texture;
  WriteLine("[uTolvane] invalid GetTexture call: texture \"" + key + "\" not found!");
  Halt(ExitUnknownTexture);
}

// ---------------------------------------------------------------------------------
// Main loop

void TTolvane::Run() {
  TLoopState state = StartRun();
  for (;;) RunPass(state);
}

TLoopState TTolvane::StartRun() {
  TLoopState state = StartLoop();
  Display->Show();
  Player->PlayBuffer(Song->Data, true);
  return state;
}

TLoopState TTolvane::StartLoop() {
  Assert(Initialized, "tolvane not initialized", "uTolvane", 167);
  TLoopState state;
  state.LastFrame = WallClockMilliseconds();
  state.LastReport = WallClockMilliseconds();
  return state;
}

void TTolvane::RunPass(TLoopState& state) {
  // An X error said that the window is gone: the show ends as on its destruction.
  if (Display->IsWindowLost()) Halt(ExitNormal);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();

  if (MillisecondsBetween(WallClockMilliseconds(), state.LastFrame) > 15) {
    ++state.Frames;
    FrameTime = double(MillisecondsBetween(WallClockMilliseconds(), state.LastFrame)) / 1000.0;
    state.LastFrame = WallClockMilliseconds();
    RenderFrame();
  }

  if (MillisecondsBetween(WallClockMilliseconds(), state.LastReport) >= 1000) {
    std::printf("%4d fps\r", state.Frames);
    std::fflush(stdout);
    state.Frames = 0;
    state.LastReport = WallClockMilliseconds();
    ++state.Reports;
  }

  if (Display->TakeEndEvent()) Halt(ExitNormal);
  if (state.Reports >= RunReports) Halt(ExitNormal);
}

void TTolvane::RenderFrame() {
  if (FrameSink) {
    FrameSink();
    return;
  }
  Display->UpdateSize();
  // The size's round trip brings the error of a window gone meanwhile at the latest:
  // nothing more goes into it.
  if (Display->IsWindowLost()) return;
  DrawFrame(Display->Width, Display->Height);
  Display->Present();
}

TViewport FitDesignViewport(std::int32_t width, std::int32_t height) {
  TViewport frame{0, 0, width, height};
  // The sizes' products in 64 bits; the fitted side rounded to the nearest pixel.
  const std::int64_t w = width, h = height;
  if (w * 9 > h * 16) {
    const std::int64_t fitted = (h * 32 + 9) / 18;
    if (w - fitted < 2) return frame;
    frame.Width = std::int32_t(fitted);
    frame.X = std::int32_t((w - fitted) / 2);
  } else if (w * 9 < h * 16) {
    const std::int64_t fitted = (w * 18 + 16) / 32;
    if (h - fitted < 2) return frame;
    frame.Height = std::int32_t(fitted);
    frame.Y = std::int32_t((h - fitted) / 2);
  }
  return frame;
}

void TTolvane::DrawFrame(std::int32_t width, std::int32_t height) {
  // The design keeps its shape in a window of any other: the layers draw in normalized
  // device coordinates or in the design space, both of which the viewport maps onto
  // its rectangle, and GL clips what lies beyond. The clear is not bound by the
  // viewport: the bars around it are black in every frame.
  const TViewport frame = FitDesignViewport(width, height);
  glViewport(frame.X, frame.Y, frame.Width, frame.Height);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

  // A second reference: layers added while drawing are not visited in this frame.
  IRendererDynArray layers = Renderers;
  for (std::size_t i = 0; i < layers->size(); ++i) {
    IRenderer& layer = *(*layers)[i];
    if (layer.GetScene() == CurrentScene) layer.Render(layer.MapTime(FrameTime));
  }
}
