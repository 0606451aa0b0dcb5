// The floor of the program's start-up and frames: only the work no implementation of
// the presentation can avoid, done the plainest way.
//
//   tolvane-bench-floor <pack> [seconds]
//
// It maps the pack (the pixel bytes of every texture, already made) and lays the atlas
// out in memory as the generator leaves it (written pages under the glyphs, the zero
// page elsewhere); this preparation is timed and traced as "prep", so that it can be
// taken off the start-up figure. Then it opens a window with a GL context the way the
// program does, creates the same 26 textures with the same calls, maps the window and
// draws the scene's first frame once more than 15 ms have passed since the map, as the
// program's pacing has it (traced by the preloaded tracer: map, swap). With a number of
// seconds it goes on drawing the scene's quads (two full-screen quads, the sun's quad
// twice, the boat's quad and one glyph quad per byte of the scroll text, blended, with
// the same states) under the same pacing: a frame whenever more than 15 ms have passed.
//
// Its standard output has a line at the end of each step. Trace lines of its own:
// "prep <ns>", "anon_before_kb" and "anon_after_kb" (resident anonymous memory around
// the uploads: what GL keeps of the textures) and "atlas_touched_kb" (the atlas pages a
// generator writes: those under a glyph).
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "BenchClock.hpp"
#include "pack.hpp"

namespace {

// The scene's geometry, in the design space of 1920 x 1080 units.
constexpr double DesignWidth = 1920.0, DesignHeight = 1080.0;
constexpr double SunScaleX = 1920.0 / 1420.0, SunScaleY = 1.5;
constexpr double BoatStart = -2500.0, BoatShrink = 2.0;
constexpr double WaterStart = -1.5;
constexpr long ScrollStart = 2160, ScrollStep = 10;
constexpr double Baseline = 100.0;

double WallMilliseconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) * 1000.0 + double(tv.tv_usec / 1000);
}

void Trace(const std::string& line) {
  const char* path = std::getenv("TOLVANE_TRACE");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

long ResidentAnonymousKilobytes() {
  char text[8192];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, "RssAnon:");
  return at ? std::atol(at + 8) : 0;
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tolvane-bench-floor: %s\n", message.c_str());
  std::exit(1);
}

struct TPack {
  const std::uint8_t* Base = nullptr;
  const TPackHeader* Header = nullptr;
  const TPackTexture* Textures = nullptr;
  const TPackGlyph* Glyphs = nullptr;
  std::string_view Text;
};

// Maps the whole pack and faults every page in: the bytes are in memory before the
// timed work begins.
TPack MapPack(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) Fail(std::string("cannot open ") + path);
  void* map = mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) Fail(std::string("cannot map ") + path);
  TPack pack;
  pack.Base = static_cast<const std::uint8_t*>(map);
  pack.Header = reinterpret_cast<const TPackHeader*>(pack.Base);
  if (std::memcmp(pack.Header->Magic, PackMagic, sizeof(PackMagic)) != 0) Fail(std::string(path) + " is no pack");
  pack.Textures = reinterpret_cast<const TPackTexture*>(pack.Base + sizeof(TPackHeader));
  pack.Glyphs = reinterpret_cast<const TPackGlyph*>(pack.Base + pack.Header->GlyphOffset);
  pack.Text = std::string_view(reinterpret_cast<const char*>(pack.Base + pack.Header->TextOffset),
                               pack.Header->TextLength);
  return pack;
}

struct TWindow {
  Display* XDisplay = nullptr;
  Window Handle = 0;
  int Width = 0, Height = 0;
};

// The program's window: a 1 x 1 child of the root that asks the window manager for
// the full screen, and a direct double-buffered RGBA context with texturing and
// blending on.
TWindow OpenWindow() {
  TWindow window;
  window.XDisplay = XOpenDisplay(nullptr);
  if (window.XDisplay == nullptr) Fail("cannot open the X display");
  Display* display = window.XDisplay;
  int request[] = {GLX_RGBA, GLX_DOUBLEBUFFER, None};
  XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), request);
  if (visual == nullptr) Fail("no GLX visual");
  window.Handle = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window.Handle, KeyPressMask | StructureNotifyMask);
  Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", True);
  Atom state = XInternAtom(display, "_NET_WM_STATE", True);
  if (fullscreen != None && state != None)
    XChangeProperty(display, window.Handle, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&fullscreen), 1);
  GLXContext context = glXCreateContext(display, visual, nullptr, True);
  if (context == nullptr || !glXMakeCurrent(display, window.Handle, context)) Fail("no GL context");
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  window.Width = window.Height = 1;
  return window;
}

// The loaders' calls: a texture name, its storage with the bytes, nearest filtering;
// the atlas also clamps at its edges.
std::vector<GLuint> Upload(const TPack& pack, const std::uint8_t* atlasBytes) {
  std::vector<GLuint> names;
  for (std::uint32_t i = 0; i < pack.Header->TextureCount; ++i) {
    const TPackTexture& texture = pack.Textures[i];
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, texture.Width, texture.Height, 0, texture.Format, GL_UNSIGNED_BYTE,
                 i == 0 ? atlasBytes : pack.Base + texture.Offset);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    if (texture.Format == GL_RGBA) {
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    names.push_back(name);
    if (i == 0) std::puts("floor: atlas uploaded");
  }
  std::puts("floor: pictures uploaded");
  return names;
}

// The atlas bytes as the generator leaves them in memory: fresh anonymous pages of
// which only those under a glyph were written (copied here from the pack), the rest
// mapped to the zero page for reading. Gives the number of kilobytes written.
const std::uint8_t* LayAtlasOut(const TPack& pack, long& touchedKilobytes) {
  const TPackTexture& atlas = pack.Textures[0];
  const std::uint64_t pageSize = std::uint64_t(sysconf(_SC_PAGESIZE));
  std::set<std::uint64_t> pages;
  for (std::uint32_t c = 0; c < pack.Header->GlyphCount; ++c) {
    const TPackGlyph& glyph = pack.Glyphs[c];
    const std::uint64_t x = std::uint64_t(std::lround(glyph.TexLeft * atlas.Width));
    const std::uint64_t y = std::uint64_t(std::lround(glyph.TexTop * atlas.Height));
    for (std::int32_t row = 0; row < glyph.Height; ++row) {
      const std::uint64_t first = ((y + std::uint64_t(row)) * std::uint64_t(atlas.Width) + x) * 4;
      const std::uint64_t last = first + std::uint64_t(glyph.Width) * 4 - 1;
      for (std::uint64_t page = first / pageSize; page <= last / pageSize; ++page) pages.insert(page);
    }
  }
  void* map = mmap(nullptr, atlas.Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) Fail("no memory for the atlas");
  auto* bytes = static_cast<std::uint8_t*>(map);
  for (std::uint64_t page : pages) {
    const std::uint64_t at = page * pageSize;
    std::memcpy(bytes + at, pack.Base + atlas.Offset + at, std::min(pageSize, atlas.Size - at));
  }
  madvise(bytes, atlas.Size, MADV_POPULATE_READ);
  touchedKilobytes = long(pages.size() * pageSize / 1024);
  return bytes;
}

const TPackTexture* Find(const TPack& pack, const std::vector<GLuint>& names, const char* name, GLuint& id) {
  for (std::uint32_t i = 0; i < pack.Header->TextureCount; ++i)
    if (std::strcmp(pack.Textures[i].Name, name) == 0) {
      id = names[i];
      return &pack.Textures[i];
    }
  Fail(std::string("the pack has no ") + name);
}

void Quad(double left, double bottom, double right, double top, float s0, float t0, float s1, float t1) {
  glBegin(GL_QUADS);
  glTexCoord2f(s0, t0);
  glVertex2f(float(left), float(bottom));
  glTexCoord2f(s1, t0);
  glVertex2f(float(right), float(bottom));
  glTexCoord2f(s1, t1);
  glVertex2f(float(right), float(top));
  glTexCoord2f(s0, t1);
  glVertex2f(float(left), float(top));
  glEnd();
}

double Seconds() { return double(MonotonicNanoseconds() / 1000000) / 1000.0; }

// The scene's quads, placed and moving as the program places and moves them.
struct TScene {
  GLuint Background = 0, Sun = 0, Boat = 0, Water = 0, Atlas = 0;
  double BoatWidth = 0, BoatHeight = 0;
  const TPackGlyph* Glyphs = nullptr;
  std::string_view Text;
  double BoatX = BoatStart, WaterLevel = WaterStart;
  long ScrollX = ScrollStart;
  bool TextGone = false;  // the frame after the one whose last glyph began left of the screen

  void Draw(const TWindow& window) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glViewport(0, 0, window.Width, window.Height);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    glBindTexture(GL_TEXTURE_2D, Background);
    Quad(-1, -1, 1, 1, 0, 0, 1, 1);

    const double bob = 50.0 * std::sin(Seconds()) - 300.0;
    const double swing = 10.0 * std::sin(Seconds() * 2.5);
    const double sunLeft = DesignWidth / SunScaleX;
    const double sunBase = DesignHeight / SunScaleY - bob;
    const double pivotX = sunLeft + (DesignWidth - sunLeft) * 0.25;
    glPushMatrix();
    glOrtho(0, DesignWidth, 0, DesignHeight, -1, 1);
    glBindTexture(GL_TEXTURE_2D, Sun);
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GLfloat(GL_MODULATE));
    glColor3f(0, 0, 0);
    glTranslatef(float(pivotX), float(sunBase), 0);
    glRotatef(float(swing), 0, 0, 1);
    glScalef(float(SunScaleX), float(SunScaleY), 0);
    glTranslatef(float(-pivotX), float(-sunBase), 0);
    Quad(sunLeft, sunBase, DesignWidth, DesignHeight - bob, 0, 0, 1, 1);
    glColor4f(1, 1, 1, 1);
    Quad(sunLeft, DesignHeight / SunScaleY, DesignWidth, DesignHeight, 0, 0, 1, 1);
    glPopMatrix();

    const double x0 = BoatX;
    BoatX += 1.0;
    const double boatBottom = DesignHeight + 400 + 3.0 * std::sin(x0 / 5.0) - BoatHeight;
    const double w = BoatWidth / BoatShrink, h = BoatHeight / BoatShrink;
    const double rock = std::sin(Seconds() * 5.0) + 1.0;
    glPushMatrix();
    glOrtho(0, DesignWidth, 0, DesignHeight, -1, 1);
    glBindTexture(GL_TEXTURE_2D, Boat);
    glTranslatef(float(x0 + w * 0.5), float(boatBottom + h * 1.5), 0);
    glRotatef(float(rock), 0, 0, 1);
    glTranslatef(float(-(x0 + w * 0.5)), float(-(boatBottom + h * 1.5)), 0);
    Quad(x0, boatBottom, x0 + w, boatBottom + h, 0, 0, 1, 1);
    glPopMatrix();

    glBindTexture(GL_TEXTURE_2D, Water);
    WaterLevel += std::sin(Seconds()) * 1.5 / 500.0;
    Quad(-1, -1, 1, 3 + WaterLevel, 0, 0, 1, 1);

    if (TextGone) return;
    double penX = double(ScrollX);
    ScrollX -= ScrollStep;
    glPushMatrix();
    glOrtho(0, DesignWidth, 0, DesignHeight, -1, 1);
    glBindTexture(GL_TEXTURE_2D, Atlas);
    double x = 0;
    for (unsigned char byte : Text) {
      const TPackGlyph& g = Glyphs[byte];
      x = penX + g.BearingX;
      const double y = Baseline - (g.Height - g.BearingY);
      Quad(x, y, x + g.Width, y + g.Height, g.TexLeft, g.TexBottom, g.TexRight, g.TexTop);
      penX += g.Advance;
    }
    glPopMatrix();
    TextGone = x < 0.0;
  }
};

// Takes every pending event; the window's size comes with the configure events, so no
// frame waits for a reply of the server.
void TakeEvents(TWindow& window) {
  while (XPending(window.XDisplay) > 0) {
    XEvent event;
    XNextEvent(window.XDisplay, &event);
    if (event.type == ConfigureNotify) {
      window.Width = event.xconfigure.width;
      window.Height = event.xconfigure.height;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) Fail("usage: tolvane-bench-floor <pack> [seconds]");
  const double seconds = argc == 3 ? std::atof(argv[2]) : 0.0;

  const long long prepStart = MonotonicNanoseconds();
  TPack pack = MapPack(argv[1]);
  long atlasTouched = 0;
  const std::uint8_t* atlasBytes = LayAtlasOut(pack, atlasTouched);
  Trace("prep " + std::to_string(MonotonicNanoseconds() - prepStart));

  // Each step's line gets its time stamp from the launcher as it arrives.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TWindow window = OpenWindow();
  std::printf("floor: context made: %s, OpenGL %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
              reinterpret_cast<const char*>(glGetString(GL_VERSION)));
  const long anonBefore = ResidentAnonymousKilobytes();
  std::vector<GLuint> names = Upload(pack, atlasBytes);
  const long anonAfter = ResidentAnonymousKilobytes();
  Trace("anon_before_kb " + std::to_string(anonBefore));
  Trace("anon_after_kb " + std::to_string(anonAfter));
  Trace("atlas_touched_kb " + std::to_string(atlasTouched));

  TScene scene;
  scene.Atlas = names[0];
  const TPackTexture* boat = Find(pack, names, "TEX_BOAT", scene.Boat);
  scene.BoatWidth = boat->Width;
  scene.BoatHeight = boat->Height;
  Find(pack, names, "TEX_BACKGROUND", scene.Background);
  Find(pack, names, "TEX_SUN", scene.Sun);
  Find(pack, names, "TEX_WATER", scene.Water);
  scene.Glyphs = pack.Glyphs;
  scene.Text = pack.Text;

  // The program's pacing holds for its first frame too: it comes once more than 15 ms
  // have passed since the clock was read before the window was mapped.
  double lastFrame = WallMilliseconds();
  XMapWindow(window.XDisplay, window.Handle);
  while (std::floor(WallMilliseconds() - lastFrame + 0.5) <= 15) {
  }
  lastFrame = WallMilliseconds();
  TakeEvents(window);
  scene.Draw(window);
  glXSwapBuffers(window.XDisplay, window.Handle);

  const double end = lastFrame + seconds * 1000.0;
  while (WallMilliseconds() < end) {
    if (std::floor(WallMilliseconds() - lastFrame + 0.5) > 15) {
      lastFrame = WallMilliseconds();
      TakeEvents(window);
      scene.Draw(window);
      glXSwapBuffers(window.XDisplay, window.Handle);
    }
  }
  return 0;
}
