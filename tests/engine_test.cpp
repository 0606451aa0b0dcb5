// The engine: asset loading, the texture registry, the main loop and frame drawing,
// against a real X server and Mesa's GL.
#include <GL/gl.h>
#include <X11/Xatom.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "TestSupport.hpp"
#include "engine/uTolvane.hpp"

namespace {

// ---------------------------------------------------------------------------------
// Fixtures

std::string U32(std::uint32_t v) {
  std::string s;
  PutU32(s, v);
  return s;
}
std::string U16(std::uint16_t v) {
  std::string s;
  PutU16(s, v);
  return s;
}

// A 2 x 2 picture of one colour, 32 bits, bottom-up, 56-byte information header.
std::string TinyBMP(std::uint32_t bgra) {
  std::string s = "BM" + U32(70 + 16) + U32(0) + U32(70);
  s += U32(56) + U32(2) + U32(2) + U16(1) + U16(32) + U32(3) + U32(16);
  s.resize(70, '\0');
  for (int i = 0; i < 4; ++i) s += U32(bgra);
  return s;
}

// A canonical WAV of `frames` silent mono 16-bit frames.
std::string TinyWAV(std::uint32_t frames) {
  std::string s = "RIFF" + U32(36 + 2 * frames) + "WAVEfmt " + U32(16) + U16(1) + U16(1) +
                  U32(44100) + U32(88200) + U16(2) + U16(16) + "data" + U32(2 * frames);
  s.append(2 * frames, '\0');
  return s;
}

// A bundle file of the named contents.
TResourceBundle MakeBundle(const std::vector<std::pair<std::string, std::string>>& contents) {
  std::string dir = MakeTestDirectory("bundle");
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    std::string path = dir + "/r" + std::to_string(i);
    WriteFile(path, contents[i].second);
    files.emplace_back(contents[i].first, path);
  }
  WriteBundledProgram("/dev/null", dir + "/bundle", files);
  return TResourceBundle::Open(dir + "/bundle");
}

// A layer that records what the engine asks of it.
class TProbeLayer : public IRenderer {
 public:
  explicit TProbeLayer(std::int32_t scene, std::function<void()> onRender = {})
      : FScene(scene), FOnRender(std::move(onRender)) {}
  void Render(double time) override {
    ++Renders;
    LastTime = time;
    if (FOnRender) FOnRender();
  }
  double MapTime(double time) override {
    ++MapTimes;
    return time;
  }
  std::int32_t GetScene() override { return FScene; }

  int Renders = 0;
  int MapTimes = 0;
  double LastTime = -1;

 private:
  std::int32_t FScene;
  std::function<void()> FOnRender;
};

double FakeNow = 0;
double FakeClock() { return FakeNow; }

// The program never lets its engine go; a test does, so it first waits for the playback
// thread, which must not outlive the player it runs in.
struct TEngineRelease {
  void operator()(TTolvane* engine) const {
    if (engine->Player) engine->Player->WaitFor();
    delete engine;
  }
};
using TEngineRef = std::unique_ptr<TTolvane, TEngineRelease>;

// An engine ready to run: an empty song on ALSA's "null" device, on a fake wall clock.
TEngineRef MakeRunnableEngine() {
  TEngineRef engine(new TTolvane("null"));
  engine->Song = std::make_unique<TWAV>();
  engine->Player = std::make_unique<TALSA>(TALSAConfig{"null", 44100, 1, SND_PCM_FORMAT_S16_LE});
  engine->Initialized = true;
  FakeNow = 100000;
  SetWallClock(FakeClock);
  CurrentScene = 0;
  return engine;
}

class EngineTest : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_SERVER("DISPLAY"); }
  void TearDown() override {
    SetWallClock(nullptr);
    CurrentScene = 0;
  }
};

// ---------------------------------------------------------------------------------
// Texture registry and asset loading

TEST_F(EngineTest, RegistryFindsNamesInAnyCaseAndTheFirstOfEqualKeys) {
  TTolvane engine("null");
  TTexture upper, mixed, empty;
  upper.TextureID = 11;
  mixed.TextureID = 12;
  empty.TextureID = 13;
  testing::internal::CaptureStdout();
  engine.RegisterTexture("TEX_SUN", upper);
  engine.RegisterTexture("TEX_Sun", mixed);
  engine.RegisterTexture("TEX_", empty);
  engine.RegisterTexture("TEX_BACK_Ground", upper);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[uTolvane] registered texture: sun\n"
            "[uTolvane] registered texture: sun\n"
            "[uTolvane] registered texture: \n"
            "[uTolvane] registered texture: back_ground\n");
  EXPECT_EQ(engine.GetTexture("sun").TextureID, 11u);
  EXPECT_EQ(engine.GetTexture("SuN").TextureID, 11u);
  EXPECT_EQ(engine.GetTexture("").TextureID, 13u);
  EXPECT_EQ(engine.GetTexture("bAcK_gRoUnD").TextureID, 11u);
}

TEST_F(EngineTest, UnknownTextureEndsWith123NamingTheLowerCaseKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(STDOUT_TO_STDERR({
                TTolvane engine("null");
                engine.GetTexture("NoSuch_Picture");
              }),
              testing::ExitedWithCode(123),
              "\\[uTolvane\\] invalid GetTexture call: texture \"nosuch_picture\" not found!\n");
}

TEST_F(EngineTest, LoadsTexturesBySelectedNamesOnly) {
  TTolvane engine("null");
  TResourceBundle bundle = MakeBundle({{"tex_sun", TinyBMP(0xFF0000FF)},
                                       {"TEX_SUN", TinyBMP(0xFF00FF00)},
                                       {"TEX_Sun", TinyBMP(0xFFFF0000)},
                                       {"FONTS", "not a font"},
                                       {"SONG", TinyWAV(4)},
                                       {"TEX_", TinyBMP(0xFFFFFFFF)}});
  testing::internal::CaptureStdout();
  TTemporaryFilesLock lock;
  engine.LoadResources(bundle);
  std::string out = testing::internal::GetCapturedStdout();

  // Names in byte order; only "SONG" and the exact prefix "TEX_" select a loader.
  std::vector<std::string> found;
  for (std::size_t at = 0; (at = out.find("found resource \"", at)) != std::string::npos;) {
    at += 16;
    found.push_back(out.substr(at, out.find('"', at) - at));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"FONTS", "SONG", "TEX_", "TEX_SUN", "TEX_Sun", "tex_sun"}));
  ASSERT_EQ(engine.Textures.size(), 3u);
  EXPECT_EQ(engine.Textures[0].first, "");
  EXPECT_EQ(engine.Textures[1].first, "sun");
  EXPECT_EQ(engine.Textures[2].first, "sun");
  EXPECT_EQ(engine.GetTexture("SUN").Name, "TEX_SUN");
  EXPECT_EQ(engine.FontAtlas.Glyphs, nullptr) << "FONTS is not the font";
  EXPECT_TRUE(engine.Initialized);
  ASSERT_NE(engine.Song, nullptr);
  EXPECT_EQ(engine.Song->Data.size(), 8u);
  EXPECT_NE(engine.Player, nullptr);
}

TEST_F(EngineTest, BundleWithoutSongLogsEverythingThenFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(STDOUT_TO_STDERR({
                TTolvane engine("null");
                TTemporaryFilesLock lock;
                engine.LoadResources(MakeBundle({{"TEX_B", TinyBMP(0)}, {"TEX_A", TinyBMP(0)}, {"NOTES", "x"}}));
              }),
              testing::ExitedWithCode(217),
              "found resource \"NOTES\"\n(.|\n)*found resource \"TEX_A\"\n(.|\n)*found resource "
              "\"TEX_B\"\n(.|\n)*registered texture: b\nno song loaded \\(uTolvane, line 146\\)\n$");
}

TEST_F(EngineTest, RunBeforeLoadingFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(STDOUT_TO_STDERR({
                TTolvane engine("null");
                engine.Run();
              }),
              testing::ExitedWithCode(217), "tolvane not initialized \\(uTolvane, line 167\\)\n");
}

TEST_F(EngineTest, RunShowsTheWindowAndHandsTheSongOverWithLoopingOn) {
  auto engine = MakeRunnableEngine();
  // Less than one frame: the playback thread writes nothing and ends at once.
  engine->Song->Data = TUInt8DynArray(1);
  EXPECT_FALSE(engine->Player->Looping());
  testing::internal::CaptureStdout();
  engine->StartRun();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(engine->Player->Looping());
  EXPECT_EQ(engine->Song->Data.UseCount(), 2) << "the player shares the song's bytes";
  EXPECT_TRUE(engine->Display->Mapped);
  EXPECT_EQ(out,
            "[uGLX] INFO: Mapped Window\n"
            "[uGLX] INFO: window visible, gl shit done, ready to go\n");
}

// ---------------------------------------------------------------------------------
// Main loop timing

TEST_F(EngineTest, DrawsOnlyAfterMoreThan15WholeMilliseconds) {
  auto engine = MakeRunnableEngine();
  auto layer = std::make_shared<TProbeLayer>(0);
  engine->AddRenderer(layer);
  TLoopState state = engine->StartRun();
  struct TStep {
    double advance;
    int frames;
    double frameTime;
  };
  // Each step advances the clock and runs one pass.
  const std::vector<TStep> steps = {
      {15.0, 0, 0},      // 15 ms: not more than 15
      {0.4, 0, 0},       // 15.4 rounds to 15
      {0.1, 1, 0.016},   // 15.5 rounds to 16: drawn, FrameTime in whole milliseconds
      {0.0, 1, 0.016},   // no time: nothing
      {250.0, 2, 0.25},  // a stall: exactly one frame carrying the whole time
      {0.0, 2, 0.25},
  };
  for (const TStep& step : steps) {
    FakeNow += step.advance;
    engine->RunPass(state);
    EXPECT_EQ(layer->Renders, step.frames) << "after +" << step.advance;
    EXPECT_DOUBLE_EQ(engine->FrameTime, step.frameTime) << "after +" << step.advance;
  }
  EXPECT_DOUBLE_EQ(layer->LastTime, 0.25) << "the layer receives what MapTime returned";
}

TEST_F(EngineTest, ReportsFramesOncePerSecondPaddedToFourCharacters) {
  auto engine = MakeRunnableEngine();
  TLoopState state = engine->StartRun();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 59; ++i) {
    FakeNow += 16;
    engine->RunPass(state);
  }
  FakeNow += 56;  // the 60th frame and the report in one pass
  engine->RunPass(state);
  FakeNow += 999;
  engine->RunPass(state);  // one frame, no report yet
  FakeNow += 1;
  engine->RunPass(state);  // 1000 ms: a report of that one frame
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "  60 fps\r   1 fps\r");
  EXPECT_EQ(state.Reports, 2u);
}

TEST_F(EngineTest, EndsWithZeroInThePassOfThe77thReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(STDOUT_TO_STDERR({
                auto engine = MakeRunnableEngine();
                TLoopState state = engine->StartRun();
                for (int pass = 0; pass < 76; ++pass) {
                  FakeNow += 1000;
                  engine->RunPass(state);
                }
                std::fprintf(stderr, "alive after 76\n");
                FakeNow += 1000;
                engine->RunPass(state);
                std::fprintf(stderr, "still alive\n");
              }),
              testing::ExitedWithCode(0), "alive after 76\n   1 fps\r$");
}

// ---------------------------------------------------------------------------------
// Frame drawing

TEST_F(EngineTest, DrawsOnlyLayersOfTheCurrentSceneReadForEachLayer) {
  auto engine = MakeRunnableEngine();
  auto raiser = std::make_shared<TProbeLayer>(0, [] { CurrentScene = 1; });
  auto sceneZero = std::make_shared<TProbeLayer>(0);
  auto sceneOne = std::make_shared<TProbeLayer>(1);
  engine->AddRenderer(raiser);
  engine->AddRenderer(sceneZero);
  engine->AddRenderer(sceneOne);
  engine->RenderFrame();
  EXPECT_EQ(raiser->Renders, 1);
  EXPECT_EQ(sceneZero->Renders, 0) << "tested against the raised scene in the same frame";
  EXPECT_EQ(sceneZero->MapTimes, 0);
  EXPECT_EQ(sceneOne->Renders, 1);
  EXPECT_EQ(sceneOne->MapTimes, 1);
  engine->RenderFrame();
  EXPECT_EQ(raiser->Renders, 1);
  EXPECT_EQ(raiser->MapTimes, 1);
  EXPECT_EQ(sceneOne->Renders, 2);
}

TEST_F(EngineTest, LayerAddedDuringAFrameIsDrawnFromTheNextFrameOn) {
  auto engine = MakeRunnableEngine();
  auto late = std::make_shared<TProbeLayer>(0);
  bool added = false;
  TTolvane* raw = engine.get();
  engine->AddRenderer(std::make_shared<TProbeLayer>(0, [&] {
    if (!added) raw->AddRenderer(late);
    added = true;
  }));
  engine->RenderFrame();
  EXPECT_EQ(late->Renders, 0);
  EXPECT_EQ(engine->Renderers->size(), 2u);
  engine->RenderFrame();
  EXPECT_EQ(late->Renders, 1);
}

TEST_F(EngineTest, EachFrameStartsClearedToBlackWithTheWindowsViewport) {
  auto engine = MakeRunnableEngine();
  std::vector<std::uint8_t> pixel(3, 0xFF);
  GLint viewport[4] = {};
  engine->AddRenderer(std::make_shared<TProbeLayer>(0, [&] {
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, pixel.data());
    glGetIntegerv(GL_VIEWPORT, viewport);
  }));
  // Paint the back buffer white first; the frame must clear it.
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glClearColor(0, 0, 0, 0);
  engine->RenderFrame();
  EXPECT_EQ(pixel, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(viewport[2], engine->Display->Width);
  EXPECT_EQ(viewport[3], engine->Display->Height);
}

TEST_F(EngineTest, EveryPassResetsTheProjection) {
  auto engine = MakeRunnableEngine();
  TLoopState state = engine->StartRun();
  glMatrixMode(GL_MODELVIEW);
  glMatrixMode(GL_PROJECTION);
  glScaled(2, 2, 2);
  glMatrixMode(GL_MODELVIEW);
  engine->RunPass(state);  // no frame: the clock has not moved
  GLint mode = 0;
  GLdouble m[16];
  glGetIntegerv(GL_MATRIX_MODE, &mode);
  glGetDoublev(GL_PROJECTION_MATRIX, m);
  EXPECT_EQ(mode, GL_PROJECTION);
  EXPECT_EQ(m[0], 1.0);
  EXPECT_EQ(m[5], 1.0);
}

// ---------------------------------------------------------------------------------
// Events

// Sends a key press to the engine's window from a second connection.
void SendKey(TTolvane& engine, unsigned int keycode) {
  Display* other = XOpenDisplay(nullptr);
  XEvent event{};
  event.xkey.type = KeyPress;
  event.xkey.display = other;
  event.xkey.window = engine.Display->Window;
  event.xkey.root = engine.Display->RootWindow;
  event.xkey.keycode = keycode;
  event.xkey.same_screen = True;
  XSendEvent(other, engine.Display->Window, True, KeyPressMask, &event);
  XCloseDisplay(other);
}

// Runs `count` passes, with a little time for the server between them.
void RunPasses(TTolvane& engine, TLoopState& state, int count) {
  for (int i = 0; i < count; ++i) {
    engine.RunPass(state);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(EngineTest, EscapeEndsWithZeroAndOtherKeysChangeNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(STDOUT_TO_STDERR({
                auto engine = MakeRunnableEngine();
                TLoopState state = engine->StartRun();
                XSync(engine->Display->XDisplay, False);
                SendKey(*engine, 10);  // "1"
                SendKey(*engine, 38);  // "a"
                RunPasses(*engine, state, 40);
                std::fprintf(stderr, "other keys passed\n");
                SendKey(*engine, 9);
                RunPasses(*engine, state, 40);
                std::fprintf(stderr, "escape ignored\n");
              }),
              testing::ExitedWithCode(0), "other keys passed\n");
}

TEST_F(EngineTest, DestroyingTheWindowEndsWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(STDOUT_TO_STDERR({
                auto engine = MakeRunnableEngine();
                TLoopState state = engine->StartRun();
                XSync(engine->Display->XDisplay, False);
                Display* other = XOpenDisplay(nullptr);
                XDestroyWindow(other, engine->Display->Window);
                XCloseDisplay(other);
                RunPasses(*engine, state, 100);
                std::fprintf(stderr, "destroy ignored\n");
              }),
              testing::ExitedWithCode(0), "Mapped Window");
}

// Destroyed by another client (xdotool windowclose, a window manager) while the show
// draws: a frame goes into the gone window before the DestroyNotify is read, and the
// errors it raises must not end the process with Xlib's exit code 1.
TEST_F(EngineTest, AWindowDestroyedWhileFramesAreDrawnEndsWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(STDOUT_TO_STDERR({
                auto engine = MakeRunnableEngine();
                engine->AddRenderer(std::make_shared<TProbeLayer>(0, [] {
                  glBegin(GL_QUADS);
                  glVertex2d(-1, -1), glVertex2d(1, -1), glVertex2d(1, 1), glVertex2d(-1, 1);
                  glEnd();
                }));
                TLoopState state = engine->StartRun();
                for (int i = 0; i < 3; ++i) {
                  FakeNow += 20;
                  engine->RunPass(state);
                }
                Display* other = XOpenDisplay(nullptr);
                XDestroyWindow(other, engine->Display->Window);
                XSync(other, False);
                XCloseDisplay(other);
                engine->RenderFrame();
                XSync(engine->Display->XDisplay, False);
                // Passes on a driver that raises no error would prove nothing.
                if (engine->Display->IsWindowLost()) std::fprintf(stderr, "an X error said the window is gone\n");
                for (int i = 0; i < 100; ++i) {
                  FakeNow += 20;
                  engine->RunPass(state);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
              }),
              testing::ExitedWithCode(0), "an X error said the window is gone\n");
}

// The errors that say the window is gone, as Xlib hands them to the program's handler:
// the first one stops the drawing, and the next pass ends the show with 0 even with no
// DestroyNotify to read. Any other error is Xlib's to report, and that ends with 1.
TEST_F(EngineTest, AnXErrorThatSaysTheWindowIsGoneEndsTheShowAtTheNextPass) {
  int opcode = 0, firstEvent = 0, glxFirstError = 0;
  Display* probe = XOpenDisplay(nullptr);
  ASSERT_TRUE(XQueryExtension(probe, "GLX", &opcode, &firstEvent, &glxFirstError));
  XCloseDisplay(probe);
  struct TErrorCase {
    const char* label;
    int code;
    bool otherWindow;
    int exitCode;
    const char* output;
  };
  const std::vector<TErrorCase> cases = {
      {"BadWindow", BadWindow, false, 0, "no frame after the error\n"},
      {"BadDrawable", BadDrawable, false, 0, "no frame after the error\n"},
      {"GLXBadDrawable", glxFirstError + 2, false, 0, "no frame after the error\n"},
      {"GLXBadCurrentWindow", glxFirstError + 5, false, 0, "no frame after the error\n"},
      {"GLXBadCurrentDrawable", glxFirstError + 11, false, 0, "no frame after the error\n"},
      {"GLXBadWindow", glxFirstError + 12, false, 0, "no frame after the error\n"},
      {"BadValue about the window", BadValue, false, 1, "X Error of failed request"},
      {"BadWindow about another window", BadWindow, true, 1, "X Error of failed request"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(STDOUT_TO_STDERR({
                  auto engine = MakeRunnableEngine();
                  auto layer = std::make_shared<TProbeLayer>(0);
                  engine->AddRenderer(layer);
                  TLoopState state = engine->StartRun();
                  XSync(engine->Display->XDisplay, False);
                  XErrorHandler handler = XSetErrorHandler(nullptr);
                  XSetErrorHandler(handler);
                  XErrorEvent error{};
                  error.type = 0;
                  error.display = engine->Display->XDisplay;
                  error.error_code = (unsigned char)(c.code);
                  error.resourceid = engine->Display->Window + (c.otherWindow ? 1 : 0);
                  handler(engine->Display->XDisplay, &error);
                  engine->RenderFrame();
                  if (layer->Renders == 0) std::fprintf(stderr, "no frame after the error\n");
                  FakeNow += 20;
                  engine->RunPass(state);
                  std::fprintf(stderr, "the show went on\n");
                }),
                testing::ExitedWithCode(c.exitCode), c.output);
  }
}

// A client message to the window from a second connection (by default one of its own),
// as a window manager sends it.
void SendProtocolMessage(TTolvane& engine, const char* protocol, long time = CurrentTime, Display* from = nullptr) {
  Display* other = from ? from : XOpenDisplay(nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = engine.Display->Window;
  event.xclient.message_type = XInternAtom(other, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(other, protocol, False));
  event.xclient.data.l[1] = time;
  event.xclient.data.l[2] = long(engine.Display->Window);
  XSendEvent(other, engine.Display->Window, False, NoEventMask, &event);
  if (from) XFlush(other);
  else XCloseDisplay(other);
}

// What openbox does on Alt+F4 or the close button: it sends WM_DELETE_WINDOW to a
// window that lists it among its protocols, and cuts the connection of one that does not.
TEST_F(EngineTest, TheWindowManagersCloseRequestEndsWithZero) {
  auto engine = MakeRunnableEngine();
  Atom* protocols = nullptr;
  int count = 0;
  ASSERT_TRUE(XGetWMProtocols(engine->Display->XDisplay, engine->Display->Window, &protocols, &count));
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char* name = XGetAtomName(engine->Display->XDisplay, protocols[i]);
    names.push_back(name);
    XFree(name);
  }
  XFree(protocols);
  EXPECT_EQ(names, (std::vector<std::string>{"WM_DELETE_WINDOW", "_NET_WM_PING"}));
  engine.reset();

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(STDOUT_TO_STDERR({
                auto engine = MakeRunnableEngine();
                TLoopState state = engine->StartRun();
                XSync(engine->Display->XDisplay, False);
                SendProtocolMessage(*engine, "WM_TAKE_FOCUS");
                RunPasses(*engine, state, 40);
                std::fprintf(stderr, "other messages passed\n");
                SendProtocolMessage(*engine, "WM_DELETE_WINDOW");
                RunPasses(*engine, state, 40);
              }),
              testing::ExitedWithCode(0), "other messages passed\n");
}

// With the close protocol the window manager no longer ends a client on close; it tells
// a show that hangs by its ping, and offers to end it by its process and machine.
TEST_F(EngineTest, AnswersTheWindowManagersPingAndNamesItsProcessAndMachine) {
  auto engine = MakeRunnableEngine();
  Display* display = engine->Display->XDisplay;
  auto cardinal = [&](const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(display, engine->Display->Window, XInternAtom(display, property, False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success && data && count == 1)
      value = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return value;
  };
  EXPECT_EQ(cardinal("_NET_WM_PID"), long(getpid()));
  XTextProperty machine{};
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  ASSERT_TRUE(XGetWMClientMachine(display, engine->Display->Window, &machine));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(machine.value), machine.nitems), host);
  XFree(machine.value);

  // The window manager listens on the root window for the answer.
  Display* manager = XOpenDisplay(nullptr);
  XSelectInput(manager, DefaultRootWindow(manager), SubstructureNotifyMask);
  XSync(manager, False);
  TLoopState state = engine->StartRun();
  XSync(display, False);
  SendProtocolMessage(*engine, "_NET_WM_PING", 4242, manager);
  RunPasses(*engine, state, 40);
  XEvent answer{};
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    while (!answered && XCheckTypedEvent(manager, ClientMessage, &answer))
      answered = answer.xclient.window == DefaultRootWindow(manager) &&
                 Atom(answer.xclient.data.l[0]) == XInternAtom(manager, "_NET_WM_PING", False) &&
                 answer.xclient.data.l[1] == 4242;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(answered) << "no answer to the ping, with its time, on the root window";
  EXPECT_EQ(answer.xclient.data.l[2], long(engine->Display->Window));
  XCloseDisplay(manager);
}

}  // namespace
