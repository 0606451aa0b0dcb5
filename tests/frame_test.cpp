// The frame: the design's 16:9 in windows and screens of every shape, with black bars
// where the window is wider or taller, and the picture itself as on a 16:9 screen.
#include <GL/gl.h>
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "engine/uTolvane.hpp"

namespace {

std::vector<std::int32_t> Numbers(const TViewport& frame) { return {frame.X, frame.Y, frame.Width, frame.Height}; }

// ---------------------------------------------------------------------------------
// The rectangle

TEST(Frame, TheDesignKeepsItsShapeCentredInAnyWindow) {
  struct TCase {
    std::int32_t width, height;
    TViewport frame;
  };
  const TCase cases[] = {
      {1920, 1080, {0, 0, 1920, 1080}},    // 16:9: the whole window, as always
      {256, 144, {0, 0, 256, 144}},
      {1920, 1200, {0, 60, 1920, 1080}},   // 16:10: bars above and below
      {1280, 1000, {0, 140, 1280, 720}},
      {1024, 768, {0, 96, 1024, 576}},     // 4:3
      {2560, 1080, {320, 0, 1920, 1080}},  // 21:9: bars at the sides
      {390, 844, {0, 312, 390, 219}},      // a phone held upright: 219.375 rows, rounded
      {844, 390, {75, 0, 693, 390}},       // and sideways: 693.33 columns
      {1366, 768, {0, 0, 1366, 768}},      // 1365.33 columns: no bar of a single pixel
      {1360, 768, {0, 1, 1360, 765}},      // 765 rows: bars of one and two rows
      {1, 1, {0, 0, 1, 1}},                // the window before a window manager sizes it
      {0, 0, {0, 0, 0, 0}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Numbers(FitDesignViewport(c.width, c.height)), Numbers(c.frame)) << c.width << "x" << c.height;
}

// ---------------------------------------------------------------------------------
// The bars in the engine's frames

// A layer that runs `draw` when it is drawn.
class TDrawingLayer : public IRenderer {
 public:
  explicit TDrawingLayer(std::function<void()> draw) : FDraw(std::move(draw)) {}
  void Render(double) override { FDraw(); }
  double MapTime(double time) override { return time; }
  std::int32_t GetScene() override { return 0; }

 private:
  std::function<void()> FDraw;
};

// White over all of the window and far beyond, as the layers draw: in normalized device
// coordinates, and in the design space.
void DrawWhiteBeyondTheEdges() {
  glDisable(GL_TEXTURE_2D);
  glColor3f(1, 1, 1);
  glRectf(-3, -3, 3, 3);
  glPushMatrix();
  glOrtho(0, DesignWidth, 0, DesignHeight, -1, 1);
  glRectf(-2000, -1000, 4000, 2000);
  glPopMatrix();
  glEnable(GL_TEXTURE_2D);
}

// Resizes the hidden window and waits until the server holds it at that size: a window
// manager carries out a resize when it gets to it, after the request itself has gone
// through, which on a busy machine can be after the next frames.
void ResizeAndWait(TTolvaneDisplay& display, int width, int height) {
  XResizeWindow(display.XDisplay, display.Window, unsigned(width), unsigned(height));
  XSync(display.XDisplay, False);
  for (int tries = 0; tries < 1000; ++tries) {
    display.UpdateSize();
    if (display.Width == width && display.Height == height) return;
    usleep(10000);
  }
  ADD_FAILURE() << "the window did not take the size " << width << "x" << height << " within 10 s";
}

// In a window of another shape the bars are black in every frame: the clear covers the
// whole window (here painted white before), and nothing a layer draws beyond the
// design's edges reaches them.
TEST(Frame, TheBarsStayBlackWhateverTheLayersDrawBeyondTheFrame) {
  REQUIRE_SERVER("DISPLAY");
  TTolvane engine("null");
  TTolvaneDisplay& display = *engine.Display;
  std::vector<std::uint8_t> pixels;
  GLint width = 0, height = 0;
  engine.AddRenderer(std::make_shared<TDrawingLayer>(DrawWhiteBeyondTheEdges));
  engine.AddRenderer(std::make_shared<TDrawingLayer>([&] {
    pixels.assign(std::size_t(width) * std::size_t(height) * 3, 0x80);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  }));
  struct TCase {
    GLint width, height;
    TViewport frame;  // from the lower left corner, as GL counts
  };
  const TCase cases[] = {
      {160, 100, {0, 5, 160, 90}}, {200, 90, {20, 0, 160, 90}}, {90, 160, {0, 54, 90, 51}}, {160, 90, {0, 0, 160, 90}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    width = c.width, height = c.height;
    // The hidden window at this size; GL takes the new size in the frames after it.
    ResizeAndWait(display, c.width, c.height);
    engine.RenderFrame();
    engine.RenderFrame();
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 0, 0);
    engine.RenderFrame();
    ASSERT_EQ(pixels.size(), std::size_t(c.width) * std::size_t(c.height) * 3);
    std::size_t wrong = 0;
    for (GLint y = 0; y < c.height; ++y) {
      for (GLint x = 0; x < c.width; ++x) {
        const bool inside =
            x >= c.frame.X && x < c.frame.X + c.frame.Width && y >= c.frame.Y && y < c.frame.Y + c.frame.Height;
        const std::uint8_t* p = &pixels[(std::size_t(y) * std::size_t(c.width) + std::size_t(x)) * 3];
        const std::uint8_t want = inside ? 255 : 0;
        if (p[0] != want || p[1] != want || p[2] != want) {
          if (++wrong <= 5)
            ADD_FAILURE() << "pixel " << x << "," << y << " should be " << (inside ? "white" : "black") << ", is "
                          << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// ---------------------------------------------------------------------------------
// The program on screens of other shapes

// An Xvfb of a screen's size with openbox, started as the commands start theirs
// (scripts/lib.sh) by a shell that stops both when it is told to (SIGTERM), or when the
// test process is gone.
class TPrivateScreen {
 public:
  TPrivateScreen(int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string script = "source \"$0\"; trap stop_servers EXIT; trap 'exit 0' TERM; start_xvfb -screen 0 " +
                               size + " || exit 1; export DISPLAY=:$XVFB_NUMBER; start_openbox || exit 1; "
                               "echo \"ready $DISPLAY\"; while kill -0 $PPID 2>/dev/null; do sleep 0.2; done";
    FShell = StartProgram("/bin/bash", {"-c", script, std::string(TOLVANE_SOURCE_DIR) + "/scripts/lib.sh"});
    if (!WaitForOutput(FShell, "\n", 60)) return;
    const std::size_t at = FShell.Output.rfind("ready ");
    if (at != std::string::npos) Name = FShell.Output.substr(at + 6, FShell.Output.find('\n', at) - at - 6);
  }
  ~TPrivateScreen() {
    if (FShell.Pid > 0) kill(FShell.Pid, SIGTERM);
    FinishProgram(FShell, 30);
  }
  TPrivateScreen(const TPrivateScreen&) = delete;
  TPrivateScreen& operator=(const TPrivateScreen&) = delete;

  // What the shell said, for a test's failure.
  std::string Said() const { return FShell.Output; }

  std::string Name;  // the display, ":N"; empty when the servers did not start

 private:
  TRunningProgram FShell;
};

// True when a window the window manager lists has `width` x `height` pixels.
bool AWindowHasTheSize(const std::string& name, int width, int height) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return false;
  bool found = false;
  Atom clients = XInternAtom(display, "_NET_CLIENT_LIST", True);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (clients != 0 && XGetWindowProperty(display, DefaultRootWindow(display), clients, 0, 1024, False, XA_WINDOW,
                                         &type, &format, &count, &after, &data) == Success && data) {
    for (unsigned long i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, reinterpret_cast<Window*>(data)[i], &attributes))
        found |= attributes.width == width && attributes.height == height;
    }
    XFree(data);
  }
  XCloseDisplay(display);
  return found;
}

// The screen's pixels as 0xRRGGBB, rows from the top.
struct TScreenshot {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint32_t> Pixels;
  std::uint32_t At(int x, int y) const { return Pixels[std::size_t(y) * std::size_t(Width) + std::size_t(x)]; }
};

TScreenshot TakeScreenshot(const std::string& name) {
  TScreenshot shot;
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return shot;
  XWindowAttributes root{};
  XGetWindowAttributes(display, DefaultRootWindow(display), &root);
  // Xvfb's screen of 24 bits: red, green and blue in the pixel value's low three bytes.
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(root.width),
                                unsigned(root.height), AllPlanes, ZPixmap)) {
    shot.Width = root.width;
    shot.Height = root.height;
    shot.Pixels.resize(std::size_t(root.width) * std::size_t(root.height));
    for (int y = 0; y < root.height; ++y)
      for (int x = 0; x < root.width; ++x)
        shot.Pixels[std::size_t(y) * std::size_t(root.width) + std::size_t(x)] =
            std::uint32_t(XGetPixel(image, x, y) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return shot;
}

// The sun's white-hot core (every channel 235 or more) in the upper right quarter of the
// frame: the box around it, in pixels.
struct TBox {
  int Left = 1 << 30, Top = 1 << 30, Right = -1, Bottom = -1;
  int Width() const { return Right - Left + 1; }
  int Height() const { return Bottom - Top + 1; }
};

TBox SunCore(const TScreenshot& shot, const TViewport& frame) {
  TBox box;
  for (int y = frame.Y; y < frame.Y + frame.Height / 2; ++y) {
    for (int x = frame.X + frame.Width / 2; x < frame.X + frame.Width; ++x) {
      const std::uint32_t p = shot.At(x, y);
      if ((p >> 16 & 0xFF) >= 235 && (p >> 8 & 0xFF) >= 235 && (p & 0xFF) >= 235) {
        box.Left = std::min(box.Left, x), box.Right = std::max(box.Right, x);
        box.Top = std::min(box.Top, y), box.Bottom = std::max(box.Bottom, y);
      }
    }
  }
  return box;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

// Collects the program's output until it has written `reports` frames-per-second lines.
bool WaitForReports(TRunningProgram& running, std::size_t reports, double timeoutSeconds) {
  for (int i = 0; i < int(timeoutSeconds * 10) && Count(running.Output, " fps\r") < reports; ++i)
    WaitForOutput(running, std::string(1, '\0') + "never printed", 0.1);
  return Count(running.Output, " fps\r") >= reports;
}

// Fullscreen on a 16:10 screen, bars above and below; on a 21:9 one, at the sides; on a
// 16:9 one, none. Whatever the screen, the sun is round.
TEST(Frame, TheProgramKeepsTheDesignsShapeOnScreensOfEveryShape) {
  REQUIRE_TOOL("/usr/bin/Xvfb");
  REQUIRE_TOOL("/usr/bin/openbox");
  struct TCase {
    int width, height;
    TViewport frame;  // rows from the top
  };
  const TCase cases[] = {
      {1920, 1200, {0, 60, 1920, 1080}}, {2560, 1080, {320, 0, 1920, 1080}}, {1920, 1080, {0, 0, 1920, 1080}}};
  for (const TCase& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    TPrivateScreen screen(c.width, c.height);
    ASSERT_FALSE(screen.Name.empty()) << "the test's Xvfb and openbox did not start:\n" << screen.Said();
    // The program in a folder of its own, where it writes its temporary files.
    const std::string program = MakeTestDirectory("frame-screen") + "/tolvane";
    std::error_code error;
    std::filesystem::create_hard_link(TOLVANE_PROGRAM, program, error);
    if (error) std::filesystem::copy_file(TOLVANE_PROGRAM, program, error);
    ASSERT_FALSE(error) << error.message();

    TRunningProgram running = StartProgram(program, {"--device", "null"}, {"DISPLAY=" + screen.Name});
    ASSERT_TRUE(WaitForOutput(running, "[uGLX] INFO: Mapped Window\n", 120)) << running.Output;
    bool fullscreen = false;
    for (int i = 0; i < 300 && !fullscreen; ++i) {
      fullscreen = AWindowHasTheSize(screen.Name, c.width, c.height);
      if (!fullscreen) usleep(100000);
    }
    EXPECT_TRUE(fullscreen) << "the window manager made the window fullscreen";
    // Frames of a second and more drawn at the screen's size.
    EXPECT_TRUE(WaitForReports(running, Count(running.Output, " fps\r") + 2, 60)) << running.Output;
    const TScreenshot shot = TakeScreenshot(screen.Name);
    kill(-running.Pid, SIGTERM);
    FinishProgram(running, 30);
    ASSERT_EQ(shot.Width, c.width);
    ASSERT_EQ(shot.Height, c.height);

    // Black wherever the frame is not; the picture reaches each of its edges.
    std::size_t lit = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        if (x < c.frame.X || x >= c.frame.X + c.frame.Width || y < c.frame.Y || y >= c.frame.Y + c.frame.Height)
          lit += shot.At(x, y) != 0;
    EXPECT_EQ(lit, 0u) << "pixels lit in the bars";
    auto rowLit = [&](int y) {
      for (int x = c.frame.X; x < c.frame.X + c.frame.Width; ++x)
        if (shot.At(x, y) != 0) return true;
      return false;
    };
    auto columnLit = [&](int x) {
      for (int y = c.frame.Y; y < c.frame.Y + c.frame.Height; ++y)
        if (shot.At(x, y) != 0) return true;
      return false;
    };
    EXPECT_TRUE(rowLit(c.frame.Y)) << "top row";
    EXPECT_TRUE(rowLit(c.frame.Y + c.frame.Height - 1)) << "bottom row";
    EXPECT_TRUE(columnLit(c.frame.X)) << "left column";
    EXPECT_TRUE(columnLit(c.frame.X + c.frame.Width - 1)) << "right column";

    const TBox core = SunCore(shot, c.frame);
    ASSERT_GT(core.Width(), 20) << "no sun in the upper right of the frame";
    const double ratio = double(core.Width()) / double(core.Height());
    std::printf("%s: the sun's core %dx%d pixels, width/height %.2f\n", size.c_str(), core.Width(), core.Height(),
                ratio);
    EXPECT_NEAR(ratio, 1.0, 0.05) << core.Width() << "x" << core.Height();
  }
}

}  // namespace
