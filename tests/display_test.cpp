// The display: window, fullscreen hint, GL context and state, against real X servers.
#include <GL/gl.h>
#include <X11/Xatom.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "TestSupport.hpp"
#include "display/uGLX.hpp"

namespace {

int MapState(TTolvaneDisplay& display) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display.XDisplay, display.Window, &attributes);
  return attributes.map_state;
}

// Lets the window manager act on the window until it is shown with the size we want
// (it resizes the window before it maps it). The suite's other windows come and go on
// the same window manager at the same time, and on a loaded machine it has taken longer
// than 5 s to get to ours: give it 20.
bool WaitForShownWithSize(TTolvaneDisplay& display, int width, int height) {
  for (int i = 0; i < 400; ++i) {
    while (XPending(display.XDisplay)) {
      XEvent event;
      XNextEvent(display.XDisplay, &event);
    }
    display.UpdateSize();
    if (display.Width == width && display.Height == height && MapState(display) == IsViewable) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(Display, UnderAWindowManagerBecomesFullscreenAfterShow) {
  REQUIRE_SERVER("DISPLAY");
  TTolvaneDisplay display;
  EXPECT_FALSE(display.Mapped);
  EXPECT_EQ(display.Width, 0);
  EXPECT_EQ(display.Height, 0);
  EXPECT_EQ(MapState(display), IsUnmapped);

  Atom wmState = XInternAtom(display.XDisplay, "_NET_WM_STATE", True);
  Atom fullscreen = XInternAtom(display.XDisplay, "_NET_WM_STATE_FULLSCREEN", True);
  ASSERT_NE(wmState, None);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display.XDisplay, display.Window, wmState, 0, 16, False, XA_ATOM, &type,
                               &format, &count, &after, &data),
            Success);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(reinterpret_cast<Atom*>(data)[0], fullscreen);
  XFree(data);

  display.Show();
  EXPECT_TRUE(display.Mapped);
  EXPECT_TRUE(WaitForShownWithSize(display, 1920, 1080))
      << display.Width << "x" << display.Height << ", map state " << MapState(display);
}

TEST(Display, WithoutAWindowManagerStaysOnePixelAndSurvives) {
  REQUIRE_SERVER("TOLVANE_BARE_DISPLAY");
  setenv("DISPLAY", std::getenv("TOLVANE_BARE_DISPLAY"), 1);
  TTolvaneDisplay display;
  display.Show();
  XSync(display.XDisplay, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  display.UpdateSize();
  EXPECT_EQ(display.Width, 1);
  EXPECT_EQ(display.Height, 1);
  EXPECT_EQ(XInternAtom(display.XDisplay, "_NET_WM_STATE_FULLSCREEN", True), None);
}

TEST(Display, SetsTexturingAndBlendingAndLogsEachStep) {
  REQUIRE_SERVER("DISPLAY");
  testing::internal::CaptureStdout();
  TTolvaneDisplay display;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[uGLX] INFO: created glx context\n"
            "[uGLX] INFO: made current\n"
            "[uGLX] INFO: enables done!\n"
            "[uGLX] INFO: blend func done!\n"
            "[uGLX] INFO: GL(X) setup done\n");
  EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  GLint source = 0, destination = 0;
  glGetIntegerv(GL_BLEND_SRC, &source);
  glGetIntegerv(GL_BLEND_DST, &destination);
  EXPECT_EQ(source, GL_SRC_ALPHA);
  EXPECT_EQ(destination, GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_EQ(glXGetCurrentContext(), display.Context);
}

// A property of a window as another client (a window manager, a task switcher) reads
// it from the X server: its type's name and its bytes.
struct TPropertyRead {
  std::string Type;
  std::string Bytes;
};

TPropertyRead ReadProperty(Display* connection, ::Window window, const char* name) {
  TPropertyRead read;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(connection, window, XInternAtom(connection, name, False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success)
    return read;
  if (type != None) {
    char* typeName = XGetAtomName(connection, type);
    read.Type = typeName;
    XFree(typeName);
  }
  if (data != nullptr && format == 8) read.Bytes.assign(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  return read;
}

// Desktops show and match the window by its title and class: both must be on the
// server before the window manager is asked to map it, on a bare server and on one with
// a window manager alike (the latter last, so that DISPLAY ends as it was).
TEST(Display, NamesTheWindowBeforeItIsMapped) {
  REQUIRE_SERVER("DISPLAY");
  REQUIRE_SERVER("TOLVANE_BARE_DISPLAY");
  const std::string servers[] = {std::getenv("TOLVANE_BARE_DISPLAY"), std::getenv("DISPLAY")};
  for (const std::string& name : servers) {
    SCOPED_TRACE("DISPLAY=" + name);
    setenv("DISPLAY", name.c_str(), 1);
    TTolvaneDisplay display;
    XSync(display.XDisplay, False);
    Display* other = XOpenDisplay(name.c_str());
    ASSERT_NE(other, nullptr);
    struct TCase {
      const char* Property;
      const char* Type;
      std::string Bytes;
    };
    const TCase cases[] = {
        {"WM_NAME", "STRING", "Tolvane"},
        {"_NET_WM_NAME", "UTF8_STRING", "Tolvane"},
        // The instance name, then the class, each ended by a zero byte.
        {"WM_CLASS", "STRING", std::string("tolvane\0Tolvane\0", 16)},
    };
    for (const TCase& want : cases) {
      TPropertyRead read = ReadProperty(other, display.Window, want.Property);
      EXPECT_EQ(read.Type, want.Type) << want.Property;
      EXPECT_EQ(read.Bytes, want.Bytes) << want.Property;
    }
    XWindowAttributes attributes{};
    XGetWindowAttributes(other, display.Window, &attributes);
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    XCloseDisplay(other);
  }
}

TEST(Display, SecondShowWritesNothing) {
  REQUIRE_SERVER("DISPLAY");
  TTolvaneDisplay display;
  testing::internal::CaptureStdout();
  display.Show();
  std::string first = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  display.Show();
  std::string second = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first,
            "[uGLX] INFO: Mapped Window\n"
            "[uGLX] INFO: window visible, gl shit done, ready to go\n");
  EXPECT_EQ(second, "");
}

TEST(DisplayDeathTest, GLErrorEndsWithTheStepNameAndCode200) {
  REQUIRE_SERVER("DISPLAY");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(STDOUT_TO_STDERR({
                TTolvaneDisplay display;
                glEnable(0x1234);  // not a capability: GL_INVALID_ENUM
                CheckGLError("gl-enables");
              }),
              testing::ExitedWithCode(200), "\ngl-enables: GL ERROR: invalid enumerant\n");
}

TEST(DisplayDeathTest, NoErrorPendingReturns) {
  REQUIRE_SERVER("DISPLAY");
  TTolvaneDisplay display;
  CheckGLError("nothing");
  SUCCEED();
}

}  // namespace
