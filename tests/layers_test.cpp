// The five scene layers, drawn by real Mesa GL: feedback mode reports each polygon a
// layer draws with its window coordinates, colour and texture coordinates.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "display/uGLX.hpp"
#include "engine/uScene.hpp"
#include "scene/uBackground.hpp"
#include "scene/uBoat.hpp"
#include "scene/uScroller.hpp"
#include "scene/uShared.hpp"
#include "scene/uSun.hpp"
#include "scene/uWater.hpp"

namespace {

// Draws each scene layer and compares the polygons, pixels and GL state it leaves behind with
// values worked out by hand or by formula. Most tests pass a layer's Render call to Capture, which
// turns GL's feedback values into quads in normalized or design coordinates; the Expect helpers
// then compare corners, texture coordinates and colours. Where texels, transparency or drawing
// order matter, TFrame supplies a real colour buffer to read back. Motion is made repeatable by
// SetClock, which must run before the Render it is meant for. The fixture resets the matrices, the
// colour, the clock and the scene globals, since all of these outlive a single test.
constexpr double Pi = 3.14159265358979323846;
constexpr int WindowWidth = 1920;
constexpr int WindowHeight = 1080;

// The clock the moving layers read: readings are taken from the list in turn, and the
// list starts over, so every call of a layer sees the same readings.
std::vector<std::uint64_t> ClockReadings;
// Counts the readings taken since the last SetClock; it is not reset between calls of a layer.
std::size_t ClockNext = 0;

// The index wraps by modulo, so the list must not be empty. Its length has to fit the number of
// readings a call takes: with {2000, 628} a layer that reads twice gets 2000 then 628 in every
// call, while one that reads once would alternate between them.
std::uint64_t ScriptedClock() { return ClockReadings[ClockNext++ % ClockReadings.size()]; }

// Resetting ClockNext makes the next reading the first of the new list, even if the last layer
// stopped in the middle of the old one. The scripted clock stays installed until TearDown removes
// it.
void SetClock(std::vector<std::uint64_t> readings) {
  ClockReadings = std::move(readings);
  ClockNext = 0;
  SetMonotonicClock(ScriptedClock);
}

struct TPoint {
  double X, Y;
};

// S and T are the raw texture coordinates from the feedback buffer. Only the position is mapped
// back, so colour and texture coordinates can be compared exactly.
struct TVertex {
  TPoint Position;  // in the layer's own space (normalized device or design units)
  std::array<float, 4> Colour;
  float S, T;
};
// Corners in the order drawn: lower left, lower right, upper right, upper left.
using TQuad = std::array<TVertex, 4>;

// Ndc runs from -1 to 1 across the window. Design runs from 0 to DesignWidth and from 0 to
// DesignHeight, with y growing upwards in both.
enum class TSpace { Ndc, Design };

// Runs `draw` in feedback mode with the projection shrunk by `shrink` about the
// window's centre, so that what lies beyond the window stays in the view volume, and
// maps the window coordinates back into `space`. Mesa reports a quad as the two
// triangles (0, 1, 3) and (1, 2, 3); they are joined again here.
std::vector<TQuad> Capture(const std::function<void()>& draw, TSpace space, double shrink = 0.25,
                           int width = WindowWidth, int height = WindowHeight) {
  // toSpace below undoes exactly this viewport, so width and height must be the same in both
  // places.
  glViewport(0, 0, width, height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // Loaded before the layer multiplies its own transforms, this scale acts last, on finished
  // normalized coordinates. With 0.25, everything out to 4 in each direction stays unclipped. The
  // matrix is left in place after the capture, so a test that draws pixels afterwards has to load
  // its own.
  glScaled(shrink, shrink, 1);

  // A triangle takes 2 + 3 * 12 = 38 values and a quad 76, so 65536 values hold 862 quads. A layer
  // that draws more overflows the buffer.
  std::vector<GLfloat> buffer(1 << 16);
  glFeedbackBuffer(GLsizei(buffer.size()), GL_4D_COLOR_TEXTURE, buffer.data());
  // GL requires the buffer to be set before feedback mode is entered. In this mode nothing is
  // rasterized, so textures need no image here.
  glRenderMode(GL_FEEDBACK);
  draw();
  // Leaving feedback mode returns the number of values written, or a negative number on overflow.
  // In that case the expectation fails, the loop below does not run and the result is empty.
  const GLint count = glRenderMode(GL_RENDER);
  EXPECT_GE(count, 0) << "feedback buffer overflow";

  // Inverts the viewport first and the shrink second. For example, wx = 1200 in a 1920 wide window
  // with shrink 0.25 gives 1200 / 960 - 1 = 0.25, then 0.25 / 0.25 = 1, the window's right edge.
  auto toSpace = [&](double wx, double wy) {
    TPoint ndc{(wx / (width / 2.0) - 1) / shrink, (wy / (height / 2.0) - 1) / shrink};
    if (space == TSpace::Ndc) return ndc;
    return TPoint{(ndc.X + 1) / 2 * DesignWidth, (ndc.Y + 1) / 2 * DesignHeight};
  };
  std::vector<std::array<TVertex, 3>> triangles;
  for (GLint i = 0; i < count;) {
    const GLint token = GLint(buffer[i++]);
    // A polygon cut by the view volume usually comes back with more than three vertices. Stopping
    // at once matters because the position of every later token depends on this one's length.
    if (token != GL_POLYGON_TOKEN || GLint(buffer[i]) != 3) {
      ADD_FAILURE() << "unexpected feedback token " << token << " (a polygon clipped by the view volume?)";
      return {};
    }
    ++i;
    std::array<TVertex, 3> triangle;
    for (TVertex& vertex : triangle) {
      // A vertex is 12 floats: window x, y, z, w, then red, green, blue, alpha, then s, t, r, q.
      // Depth, w, r and q are skipped.
      const GLfloat* v = &buffer[i];
      vertex = {toSpace(v[0], v[1]), {v[4], v[5], v[6], v[7]}, v[8], v[9]};
      i += 12;
    }
    triangles.push_back(triangle);
  }

  std::vector<TQuad> quads;
  // An odd count is reported here, and the loop then drops the last triangle instead of reading
  // past the end.
  EXPECT_EQ(triangles.size() % 2, 0u);
  for (std::size_t i = 0; i + 1 < triangles.size(); i += 2) {
    const auto& a = triangles[i];
    const auto& b = triangles[i + 1];
    auto same = [](const TVertex& p, const TVertex& q) {
      return p.Position.X == q.Position.X && p.Position.Y == q.Position.Y;
    };
    // a holds corners 0, 1, 3 and b holds 1, 2, 3, so a[1] must equal b[0] and a[2] must equal
    // b[2]. Exact comparison works because a shared corner is the same vertex, transformed once or
    // twice by the same arithmetic. Corner 2 occurs only in b, as b[1].
    EXPECT_TRUE(same(a[1], b[0]) && same(a[2], b[2])) << "triangles " << i << " and " << i + 1 << " are no quad";
    quads.push_back({a[0], a[1], b[1], a[2]});
  }
  return quads;
}

// A tolerance is needed because feedback delivers window coordinates as floats, and dividing by
// the shrink enlarges their rounding error.
void ExpectCorners(const TQuad& quad, const std::array<TPoint, 4>& expected, double tolerance) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(quad[i].Position.X, expected[i].X, tolerance) << "corner " << i;
    EXPECT_NEAR(quad[i].Position.Y, expected[i].Y, tolerance) << "corner " << i;
  }
}

// The whole texture, lower left corner first.
void ExpectWholeTexture(const TQuad& quad) {
  const std::array<TPoint, 4> tex = {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(quad[i].S, tex[i].X) << "corner " << i;
    EXPECT_EQ(quad[i].T, tex[i].Y) << "corner " << i;
  }
}

void ExpectColour(const TQuad& quad, const std::array<float, 4>& colour) {
  for (const TVertex& vertex : quad) EXPECT_EQ(vertex.Colour, colour);
}

// Lists the corners in the same order as TQuad, so an expected rectangle can be compared index by
// index.
std::array<TPoint, 4> Rectangle(double left, double bottom, double right, double top) {
  return {{{left, bottom}, {right, bottom}, {right, top}, {left, top}}};
}

// Each corner stretched by (sx, sy) and turned counter-clockwise by `degrees` about
// `pivot`.
std::array<TPoint, 4> Turned(const std::array<TPoint, 4>& corners, TPoint pivot, double degrees,
                             double sx = 1, double sy = 1) {
  // Stretching comes before turning; with unequal factors the other order would give a skewed
  // result. For example, the corner (10, 0) with the pivot at the origin, sx = 2 and 90 degrees
  // becomes (20, 0) and then (0, 20).
  const double a = degrees * Pi / 180;
  std::array<TPoint, 4> result;
  for (int i = 0; i < 4; ++i) {
    const double dx = (corners[i].X - pivot.X) * sx;
    const double dy = (corners[i].Y - pivot.Y) * sy;
    result[i] = {pivot.X + std::cos(a) * dx - std::sin(a) * dy, pivot.Y + std::sin(a) * dx + std::cos(a) * dy};
  }
  return result;
}

// Only a name and a size, with no image uploaded. That is enough for feedback mode and for checks
// of the texture binding; tests that read pixels need MakeTexture.
TTexture FakeTexture(GLuint id, int width = 1920, int height = 1080) {
  TTexture texture;
  texture.TextureID = id;
  texture.Width = width;
  texture.Height = height;
  return texture;
}

// A real texture of `width` x `height` RGBA pixels, sampled with nearest filtering.
TTexture MakeTexture(int width, int height, const std::vector<std::uint8_t>& pixels) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // The default minifying filter expects mipmaps. With level 0 alone the texture would be
  // incomplete and the quad would be drawn as if untextured. Nearest filtering also keeps the
  // border between two texels sharp, which the pixel tests rely on.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  return FakeTexture(id, width, height);
}

// The table always has 256 entries, one for each value of an unsigned char. Codes that are not
// listed keep a default glyph, and if a code is listed twice the later one wins.
TTextureAtlas MakeAtlas(const std::vector<std::pair<unsigned char, TGlyphInfo>>& glyphs, std::int32_t textureId) {
  auto table = std::make_shared<std::vector<TGlyphInfo>>(256);
  for (const auto& [code, glyph] : glyphs) (*table)[code] = glyph;
  TTextureAtlas atlas;
  atlas.Width = atlas.Height = 64;
  atlas.TextureID = textureId;
  atlas.Glyphs = table;
  return atlas;
}

// The glyph's quad with its pen at `penX` on the baseline 100.
void ExpectGlyph(const TQuad& quad, const TGlyphInfo& g, double penX) {
  // BearingX moves the quad right of the pen, and Height - BearingY is the part that hangs below
  // the baseline. GlyphA at pen 2160 has 30 - 25 = 5 below it, so its quad spans x 2162 to 2182
  // and y 95 to 125.
  const double x = penX + g.BearingX;
  const double y = 100.0 - (g.Height - g.BearingY);
  ExpectCorners(quad, Rectangle(x, y, x + g.Width, y + g.Height), 0.02);
  // The lower corners take TexBottom and the upper ones TexTop. The values are narrowed to float
  // before the comparison, because feedback reports floats.
  const std::array<std::array<long double, 2>, 4> tex = {
      {{g.TexLeft, g.TexBottom}, {g.TexRight, g.TexBottom}, {g.TexRight, g.TexTop}, {g.TexLeft, g.TexTop}}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(quad[i].S, float(tex[i][0])) << "corner " << i;
    EXPECT_EQ(quad[i].T, float(tex[i][1])) << "corner " << i;
  }
}

// Prepares one shared GL context for the layer tests. GL state and the unit globals survive from
// test to test, so SetUp brings them to known values, and TearDown clears the clock and the
// globals for tests outside this fixture.
class LayerTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER("DISPLAY");
    // One context for the test process; like the program's, it is never released.
    static TTolvaneDisplay display;
    // A layer may raise CurrentScene, and a finished scroller sets ScrollerFinished for all
    // scrollers, so a value left from an earlier test would change what is drawn.
    CurrentScene = 0;
    ScrollerFinished = false;
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glColor4f(1, 1, 1, 1);
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GLfloat(GL_MODULATE));
    // One reading of 0 makes every clock-driven sine 0 unless a test sets its own list.
    SetClock({0});
  }
  void TearDown() override {
    SetMonotonicClock(nullptr);
    CurrentScene = 0;
    ScrollerFinished = false;
  }
};

// ---- every layer ----

std::uint64_t Bits(double value) {
  // Comparing bits is stricter than ==, which treats 0.0 and -0.0 as equal and a NaN as unequal to
  // itself.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Uses plain TEST without the fixture, since constructing layers and calling MapTime and GetScene
// draws nothing. The extreme and negative scene numbers would expose a conversion to a narrower or
// unsigned type.
TEST(Layers, MapTimeReturnsItsArgumentBitForBitAndGetSceneTheConstructorsScene) {
  const std::vector<std::pair<IRendererRef, std::int32_t>> layers = {
      {std::make_shared<TBackgroundRenderer>(0, FakeTexture(1)), 0},
      {std::make_shared<TSunRenderer>(-7, FakeTexture(2)), -7},
      {std::make_shared<TBoatRenderer>(std::numeric_limits<std::int32_t>::max(), 1000000, FakeTexture(3)),
       std::numeric_limits<std::int32_t>::max()},
      {std::make_shared<TWaterRenderer>(std::numeric_limits<std::int32_t>::min(), -1.5, FakeTexture(4)),
       std::numeric_limits<std::int32_t>::min()},
      {std::make_shared<TScrollerRenderer>(42, "text", 1, TTextureAtlas{}), 42},
  };
  double payloadNaN = 0;
  // A quiet NaN with extra payload bits. A layer that answered with a fresh NaN could still pass
  // the plain quiet_NaN case, but not this one.
  const std::uint64_t payloadBits = 0x7ff8000000000123ull;
  std::memcpy(&payloadNaN, &payloadBits, sizeof payloadNaN);
  const std::vector<double> times = {0.0,
                                     -0.0,
                                     0.016,
                                     -12.5,
                                     1e300,
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN(),
                                     payloadNaN};
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& [layer, scene] = layers[i];
    EXPECT_EQ(layer->GetScene(), scene) << "layer " << i;
    for (double time : times) EXPECT_EQ(Bits(layer->MapTime(time)), Bits(time)) << "layer " << i << ", " << time;
  }
}

// Make is a function so that each layer is constructed inside the loop, before the GL state is set
// up; whatever a constructor might change is overwritten before the comparison starts.
struct TStateCase {
  const char* Name;
  std::function<IRendererRef()> Make;
  GLuint Texture;
  bool LeavesWhiteModulate;  // else colour and texture environment stay as they were
};

TEST_F(LayerTest, EachLayerLeavesMatricesAsTheyWereAndOnlyTheSunSetsColour) {
  const TTextureAtlas atlas = MakeAtlas({{'A', {0, 0.5, 0, 0.5, 8, 8, 0, 8, 9}}}, 15);
  const std::vector<TStateCase> cases = {
      {"background", [] { return std::make_shared<TBackgroundRenderer>(0, FakeTexture(11)); }, 11, false},
      {"sun", [] { return std::make_shared<TSunRenderer>(0, FakeTexture(12, 512, 512)); }, 12, true},
      {"boat", [] { return std::make_shared<TBoatRenderer>(0, 1000000, FakeTexture(13, 100, 50)); }, 13, false},
      {"water", [] { return std::make_shared<TWaterRenderer>(0, -1.5, FakeTexture(14)); }, 14, false},
      {"scroller", [&] { return std::make_shared<TScrollerRenderer>(0, "AA", 1, atlas); }, 15, false},
  };
  // sin(1571 / 1000) and sin(628 / 400) are both about 1, so the sun is drawn with its full bob
  // and a swing of about 10 degrees, and its transforms are far from identity while the matrices
  // are checked.
  SetClock({1571, 628});
  for (const TStateCase& c : cases) {
    SCOPED_TRACE(c.Name);
    IRendererRef layer = c.Make();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // The matrices are deliberately not identity: a layer that cleaned up with glLoadIdentity
    // instead of restoring them would otherwise go unnoticed.
    glTranslated(0.125, -0.25, 0);
    glRotated(5, 0, 0, 1);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glScaled(0.5, 0.25, 1);
    glTranslated(0.1, -0.2, 0);
    // A translucent colour and GL_REPLACE differ from the white and GL_MODULATE that the sun
    // leaves, so either outcome can be told apart below. Binding texture 0 likewise shows that the
    // later binding comes from the layer.
    glColor4f(0.25f, 0.5f, 0.75f, 0.5f);
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GLfloat(GL_REPLACE));
    glBindTexture(GL_TEXTURE_2D, 0);
    std::array<GLdouble, 16> projection{}, modelview{}, projectionAfter{}, modelviewAfter{};
    glGetDoublev(GL_PROJECTION_MATRIX, projection.data());
    glGetDoublev(GL_MODELVIEW_MATRIX, modelview.data());
    GLint projectionDepth = 0, modelviewDepth = 0;
    glGetIntegerv(GL_PROJECTION_STACK_DEPTH, &projectionDepth);
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &modelviewDepth);

    layer->Render(0.016);

    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    GLint mode = 0, depth = 0, bound = 0, envMode = 0;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    EXPECT_EQ(mode, GL_PROJECTION);
    glGetDoublev(GL_PROJECTION_MATRIX, projectionAfter.data());
    glGetDoublev(GL_MODELVIEW_MATRIX, modelviewAfter.data());
    // Exact equality holds when a saved matrix is restored. Undoing a transform by multiplying
    // with its inverse would leave rounding errors.
    EXPECT_EQ(projectionAfter, projection);
    EXPECT_EQ(modelviewAfter, modelview);
    glGetIntegerv(GL_PROJECTION_STACK_DEPTH, &depth);
    // Equal matrices do not prove balanced stacks: a push without its pop would leak one level per
    // frame until the stack overflows.
    EXPECT_EQ(depth, projectionDepth);
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
    EXPECT_EQ(depth, modelviewDepth);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(GLuint(bound), c.Texture);

    std::array<GLfloat, 4> colour{};
    glGetFloatv(GL_CURRENT_COLOR, colour.data());
    glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &envMode);
    if (c.LeavesWhiteModulate) {
      EXPECT_EQ(colour, (std::array<GLfloat, 4>{1, 1, 1, 1}));
      EXPECT_EQ(envMode, GL_MODULATE);
    } else {
      EXPECT_EQ(colour, (std::array<GLfloat, 4>{0.25f, 0.5f, 0.75f, 0.5f}));
      EXPECT_EQ(envMode, GL_REPLACE);
    }
  }
}

// ---- background ----

TEST_F(LayerTest, BackgroundCoversAnyViewportWithTheWholePictureWhateverTheTime) {
  struct TCase {
    int Width, Height;
    double Time;
  };
  const std::vector<TCase> cases = {{1920, 1080, 0},
                                    {1280, 1024, -1e9},
                                    {640, 1200, std::numeric_limits<double>::quiet_NaN()},
                                    {1, 1, 1e300}};
  TBackgroundRenderer layer(0, FakeTexture(21));
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << " at " << c.Time);
    // Shrink 1.0 works here because the quad ends exactly on the edges of the view volume and so
    // is not clipped.
    auto quads = Capture([&] { layer.Render(c.Time); }, TSpace::Ndc, 1.0, c.Width, c.Height);
    ASSERT_EQ(quads.size(), 1u);
    ExpectCorners(quads[0], Rectangle(-1, -1, 1, 1), 1e-6);
    ExpectWholeTexture(quads[0]);
    ExpectColour(quads[0], {1, 1, 1, 1});
  }
}

// ---- sun ----

TEST_F(LayerTest, SunDrawsSilhouetteThenSunStretchedAboutTheBobbingPivot) {
  // The first clock reading drives the bob, the second the swing (0 here).
  struct TCase {
    const char* Name;
    std::uint64_t BobClock;
    // With the swing at 0, bob = 50 * sin(clock / 1000) - 300 and the pivot lies at y = 720 - bob.
    // For clock 1571 the pivot is at 970, which is the silhouette's bottom. The sun's bottom is
    // 970 + (720 - 970) * 1.5 = 595, so it moves up by 25 while the silhouette comes down by 50.
    double SilhouetteBottom, SilhouetteTop, SunBottom, SunTop;
  };
  const std::vector<TCase> cases = {
      {"both sines 0", 0, 1020, 1560, 570, 1110},
      {"sin = 1", 1571, 970, 1510, 595, 1135},
      {"sin = -1", 4712, 1070, 1610, 545, 1085},
  };
  TSunRenderer layer(0, FakeTexture(31, 512, 512));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetClock({c.BobClock, 0});
    auto quads = Capture([&] { layer.Render(0); }, TSpace::Design);
    ASSERT_EQ(quads.size(), 2u);
    ExpectCorners(quads[0], Rectangle(1375.99, c.SilhouetteBottom, 2052.04, c.SilhouetteTop), 0.02);
    ExpectColour(quads[0], {0, 0, 0, 1});
    ExpectWholeTexture(quads[0]);
    ExpectCorners(quads[1], Rectangle(1375.99, c.SunBottom, 2052.04, c.SunTop), 0.02);
    ExpectColour(quads[1], {1, 1, 1, 1});
    ExpectWholeTexture(quads[1]);
  }
}

TEST_F(LayerTest, SunSwingTurnsBothQuadsAboutThePivotAndIgnoresTheTime) {
  const std::uint64_t bobClock = 2000, swingClock = 628;  // swing about 10 degrees
  const double bob = 50 * std::sin(2.0) - 300;
  // 628 / 400 is 1.57, where the sine is almost 1, so the swing is close to its largest value of
  // 10 degrees.
  const double swing = 10 * std::sin(628 / 400.0);
  const TPoint pivot{1545, 720 - bob};
  SetClock({bobClock, swingClock});
  TSunRenderer layer(0, FakeTexture(32, 512, 512));
  auto first = Capture([&] { layer.Render(0); }, TSpace::Design);
  auto second = Capture([&] { layer.Render(1e9); }, TSpace::Design);
  ASSERT_EQ(first.size(), 2u);
  ExpectCorners(first[0], Turned(Rectangle(1420, 720 - bob, 1920, 1080 - bob), pivot, swing, SunScaleX, SunScaleY),
                0.02);
  // The sun turns about the silhouette's pivot, not about a corner of its own, so both quads swing
  // as one rigid picture.
  ExpectCorners(first[1], Turned(Rectangle(1420, 720, 1920, 1080), pivot, swing, SunScaleX, SunScaleY), 0.02);
  ASSERT_EQ(second.size(), 2u);
  for (int q = 0; q < 2; ++q)
    for (int i = 0; i < 4; ++i) {
      // Exact, because the two-entry clock list gives both calls the same two readings. Any use of
      // the time argument, 0 against 1e9, would show.
      EXPECT_EQ(second[q][i].Position.X, first[q][i].Position.X);
      EXPECT_EQ(second[q][i].Position.Y, first[q][i].Position.Y);
    }
}

// The built sun picture against the layer's own motion: the silhouette quad is taken
// in feedback mode at bobs from lowest to highest and swings over a whole period, each
// texel placed in it, and every texel that any of them brings below the screen's top
// edge must be clear, or its black copy shows above the sun.
TEST_F(LayerTest, SunSilhouetteOfTheBuiltPictureNeverReachesTheScreen) {
  const std::string bmp = ReadFile(std::string(TOLVANE_ASSET_DIR) + "/TEX_SUN");
  // The header fields read below end at byte 22 + 4 = 26.
  ASSERT_GE(bmp.size(), 26u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(bmp.data());
  const int width = int(GetU32(bytes + 18)), height = int(GetU32(bytes + 22));
  const std::size_t offset = GetU32(bytes + 10);
  // Requires four bytes per pixel with nothing after them, which the alpha lookup further down
  // depends on.
  ASSERT_EQ(bmp.size(), offset + std::size_t(width) * height * 4);

  // The lowest design height of each texel corner, rows from the picture's bottom.
  std::vector<double> lowest(std::size_t(width + 1) * (height + 1), 1e9);
  // Entries start far above any height the quad can reach, so the first pose replaces each of
  // them. There is one more corner than texels in each direction.
  TSunRenderer layer(0, FakeTexture(33, width, height));
  // The sines are about 1, 0.5, 0 and -1, which put the silhouette's pivot at about 970, 995, 1020
  // and 1070.
  for (std::uint64_t bobClock : {1571, 524, 0, 4712}) {
    // The swing's period is 2 * pi * 400, about 2513, so 210 steps of 12 cover all of it.
    for (std::uint64_t swingClock = 0; swingClock < 2520; swingClock += 12) {
      SetClock({bobClock, swingClock});
      auto quads = Capture([&] { layer.Render(0); }, TSpace::Design);
      ASSERT_EQ(quads.size(), 2u);
      const TPoint origin = quads[0][0].Position, across = quads[0][1].Position, up = quads[0][3].Position;
      for (int j = 0; j <= height; ++j)
        for (int i = 0; i <= width; ++i) {
          // Three corners fix the whole quad, since stretching and turning keep it a
          // parallelogram. Only the height is tracked, so a texel beyond the screen's left or
          // right side counts as well, which makes the test stricter.
          const double y = origin.Y + (across.Y - origin.Y) * i / width + (up.Y - origin.Y) * j / height;
          double& low = lowest[std::size_t(j) * (width + 1) + i];
          low = std::min(low, y);
        }
    }
  }
  auto corner = [&](int i, int j) { return lowest[std::size_t(j) * (width + 1) + i]; };
  // Guards against an empty success: if the silhouette never dipped below the top edge, the alpha
  // check would pass for any picture.
  EXPECT_LT(corner(width, 0), DesignHeight - 50) << "the silhouette's lower corner never comes on screen";

  int shown = 0;
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      // The lowest point of a texel's parallelogram is one of its four corners.
      const double low = std::min({corner(i, j), corner(i + 1, j), corner(i, j + 1), corner(i + 1, j + 1)});
      const std::uint8_t alpha = bytes[offset + (std::size_t(j) * width + i) * 4 + 3];
      if (low < DesignHeight && alpha != 0) {
        // Names at most five texels, while shown goes on counting all of them for the final check.
        if (shown++ < 5) ADD_FAILURE() << "texel " << i << ", row " << j << " from the bottom (alpha " << int(alpha)
                                       << ") comes to " << low << " in the silhouette";
      }
    }
  EXPECT_EQ(shown, 0) << "texels of the silhouette that can reach the screen";
}

// A 1920 x 1080 colour buffer of the test's own: the display's window stays hidden.
class TFrame {
 public:
  // Pixels of a window that is not shown are undefined when read back, hence a framebuffer of its
  // own. The object must live as long as the test draws and reads.
  TFrame() {
    glGenRenderbuffers(1, &FColour);
    glBindRenderbuffer(GL_RENDERBUFFER, FColour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, WindowWidth, WindowHeight);
    glGenFramebuffers(1, &FFramebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, FFramebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, FColour);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
  }
  ~TFrame() {
    // Goes back to the window's framebuffer before deleting, so later tests do not depend on this
    // one.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &FFramebuffer);
    glDeleteRenderbuffers(1, &FColour);
  }
  // The colours of one column, bottom row first.
  std::vector<std::array<int, 3>> Column(int x) const {
    // RGBA makes each one-pixel row 4 bytes long, which matches GL's default pack alignment; rows
    // of 3 bytes would be padded.
    std::vector<GLubyte> rgba(4 * WindowHeight);
    glReadPixels(x, 0, 1, WindowHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    std::vector<std::array<int, 3>> column;
    for (int y = 0; y < WindowHeight; ++y) column.push_back({rgba[4 * y], rgba[4 * y + 1], rgba[4 * y + 2]});
    return column;
  }
  std::array<int, 3> Pixel(int x, int y) const {
    std::array<GLubyte, 4> rgba{};
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return {rgba[0], rgba[1], rgba[2]};
  }

 private:
  GLuint FFramebuffer = 0;
  GLuint FColour = 0;
};

TEST_F(LayerTest, SunSilhouetteIsBlackWhereTexelsAreOpaqueAndTheSunKeepsItsColours) {
  // Left texel opaque orange, right texel fully transparent green.
  TTexture texture = MakeTexture(2, 1, {200, 100, 50, 255, 0, 255, 0, 0});
  TSunRenderer layer(0, texture);
  TFrame frame;
  // At half size the window shows normalized coordinates out to 2, which brings the silhouette
  // above the screen's top edge into view.
  const double shrink = 0.5;
  glViewport(0, 0, WindowWidth, WindowHeight);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glScaled(shrink, shrink, 1);
  glClearColor(0.5f, 0.5f, 0.5f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glColor4f(1, 1, 1, 1);
  layer.Render(0);
  glFinish();

  // With both sines 0 the silhouette spans y 1020..1560 and the sun 570..1110; the
  // left texel covers x up to 1714.
  const std::array<int, 3> grey = frame.Pixel(0, 0);
  struct TCase {
    const char* Name;
    double X, Y;
    std::array<int, 3> Colour;
  };
  const std::vector<TCase> cases = {
      {"silhouette over the opaque texel", 1450, 1300, {0, 0, 0}},
      {"silhouette over the clear texel", 1900, 1300, grey},
      {"sun over the opaque texel", 1450, 800, {200, 100, 50}},
      {"sun over the clear texel", 1900, 800, grey},
      {"sun drawn over the silhouette", 1450, 1060, {200, 100, 50}},
      {"beside both", 1000, 800, grey},
  };
  for (const TCase& c : cases) {
    // The inverse of the mapping in Capture: design to normalized, shrunk about the centre, then
    // to window pixels. The probe at y = 1060 lies where both quads overlap and so proves that the
    // sun is drawn second.
    const int x = int(((c.X / DesignWidth * 2 - 1) * shrink + 1) * WindowWidth / 2);
    const int y = int(((c.Y / DesignHeight * 2 - 1) * shrink + 1) * WindowHeight / 2);
    EXPECT_EQ(frame.Pixel(x, y), c.Colour) << c.Name;
  }
  EXPECT_NEAR(grey[0], 128, 1);
}

// ---- boat ----

TEST_F(LayerTest, BoatFirstCallPlacesTheQuadAtMinus2500AndRocksItAboutAPointAboveIt) {
  // Clock 942 gives a rocking angle of almost 0, 314 almost 2 degrees.
  struct TCase {
    const char* Name;
    int Width, Height;
    std::uint64_t Clock;
    // The quad is half the texture's size, and its bottom is 1480 + 3 * sin(-2500 / 5) - Height.
    // For 100 x 50 that is 1480 + 1.4033 - 50 = 1431.4033, with the top 25 higher.
    double Left, Right, Bottom, Top;  // before the rocking turn
  };
  const std::vector<TCase> cases = {
      {"5855 x 1111, upright", 5855, 1111, 942, -2500, 427.5, 370.4033, 925.9033},
      {"5855 x 1111, turned", 5855, 1111, 314, -2500, 427.5, 370.4033, 925.9033},
      {"100 x 50, upright", 100, 50, 942, -2500, -2450, 1431.4033, 1456.4033},
      {"100 x 50, clock 0", 100, 50, 0, -2500, -2450, 1431.4033, 1456.4033},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetClock({c.Clock});
    TBoatRenderer layer(0, 1000000, FakeTexture(41, c.Width, c.Height));
    auto quads = Capture([&] { layer.Render(0); }, TSpace::Design);
    ASSERT_EQ(quads.size(), 1u);
    // The angle stays between 0 and 2 degrees; clock 0 gives 1 degree.
    const double rock = std::sin(c.Clock / 200.0) + 1;
    // The pivot is centred in x and lies half the quad's height above its top: for 100 x 50 at
    // (-2475, 1468.9033).
    const TPoint pivot{(c.Left + c.Right) / 2, c.Top + (c.Top - c.Bottom) / 2};
    ExpectCorners(quads[0], Turned(Rectangle(c.Left, c.Bottom, c.Right, c.Top), pivot, rock), 0.02);
    ExpectWholeTexture(quads[0]);
    ExpectColour(quads[0], {1, 1, 1, 1});
    // The quad is drawn at -2500, yet the position already reads -2499 after the call.
    EXPECT_EQ(layer.GetPosX(), -2499);
  }
}

TEST_F(LayerTest, BoatTwoCallsAtOneClockReadingAreOneUnitApartWithTheSameAngle) {
  SetClock({314});
  TBoatRenderer layer(0, 1000000, FakeTexture(42, 5855, 1111));
  auto first = Capture([&] { layer.Render(0); }, TSpace::Design);
  auto second = Capture([&] { layer.Render(0); }, TSpace::Design);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The bob moves every corner by the same height; an angle change would not.
  const double bob = 3 * (std::sin(-2499 / 5.0) - std::sin(-2500 / 5.0));
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(second[0][i].Position.X - first[0][i].Position.X, 1, 0.02) << "corner " << i;
    EXPECT_NEAR(second[0][i].Position.Y - first[0][i].Position.Y, bob, 0.02) << "corner " << i;
  }
  EXPECT_EQ(layer.GetPosX(), -2498);
}

TEST_F(LayerTest, BoatRaisesTheSceneInsteadOfDrawingOnlyWhenItsLimitIsTheUnadvancedCount) {
  // The count stays 0 through all calls, so only the limit 0 matches it. Each of the three calls
  // then raises CurrentScene by one and draws nothing; the limit 1 is never reached.
  struct TCase {
    std::int64_t Limit;
    std::int32_t SceneAfter;
    std::size_t QuadsPerCall;
  };
  const std::vector<TCase> cases = {{0, 3, 0}, {1, 0, 1}, {1000000, 0, 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.Limit);
    CurrentScene = 0;
    TBoatRenderer layer(0, c.Limit, FakeTexture(43, 100, 50));
    for (int call = 0; call < 3; ++call)
      EXPECT_EQ(Capture([&] { layer.Render(0); }, TSpace::Design).size(), c.QuadsPerCall);
    EXPECT_EQ(CurrentScene, c.SceneAfter);
    EXPECT_EQ(layer.GetCount(), 0);
    EXPECT_EQ(layer.GetPosX(), -2497);  // the step comes before the check
  }
}

// ---- water ----

TEST_F(LayerTest, WaterTopEdgeMovesWithTheClock) {
  struct TCase {
    const char* Name;
    double Level;
    std::uint64_t Clock;
    double Shrink;
    // The top edge is the level after this call's step, plus 3: -1.5 gives 1.5 and -2 gives 1. A
    // top of 1.5 needs the shrink, because at 1.0 the quad would be clipped.
    double Top;  // normalized device units
  };
  const std::vector<TCase> cases = {
      {"first call, sin about 1", -1.5, 1571, 0.25, 1.5 + 0.003 * std::sin(1.571)},
      {"first call, sin about -1", -1.5, 4712, 0.25, 1.5 + 0.003 * std::sin(4.712)},
      {"sin 0 keeps the level", -1.5, 0, 0.25, 1.5},
      {"level -2 reaches the window's top", -2, 0, 1.0, 1.0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetClock({c.Clock});
    TWaterRenderer layer(0, c.Level, FakeTexture(51));
    auto quads = Capture([&] { layer.Render(0); }, TSpace::Ndc, c.Shrink);
    // The level moves before drawing, so even the first frame includes one step of at most 0.003.
    EXPECT_DOUBLE_EQ(layer.GetLevel(), c.Level + std::sin(c.Clock / 1000.0) * 1.5 / 500);
    ASSERT_EQ(quads.size(), 1u);
    ExpectCorners(quads[0], Rectangle(-1, -1, 1, c.Top), 1e-4);
    ExpectWholeTexture(quads[0]);
  }
}

TEST_F(LayerTest, WaterLevelDecidesHowMuchOfThePictureTheWindowShows) {
  // Lower texel blue, upper texel red: their border is the picture's middle row.
  TTexture texture = MakeTexture(1, 2, {0, 0, 255, 255, 255, 0, 0, 255});
  struct TCase {
    const char* Name;
    double Level;
    // The picture stretches from -1 to level + 3, so its middle row moves with the level. For -1.5
    // it spans 2.5 units with its middle at 0.25, and (0.25 + 1) / 2 * 1080 = 675. For -4.5 the
    // top is -1.5, below the window.
    int FirstRedRow;  // -1: no water at all
  };
  const std::vector<TCase> cases = {
      {"level -2 fills the window", -2, 540},
      {"level -1.5 shows the lower 80 percent", -1.5, 675},
      {"level below -4 shows nothing", -4.5, -1},
  };
  TFrame frame;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TWaterRenderer layer(0, c.Level, texture);
    glViewport(0, 0, WindowWidth, WindowHeight);
    // Acts on the projection matrix, which SetUp leaves current and the layers leave selected.
    glLoadIdentity();
    // Neither texel contains green, so uncovered rows cannot be mistaken for water.
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    layer.Render(0);
    for (int x : {0, 960, WindowWidth - 1}) {
      const auto column = frame.Column(x);
      int wrong = 0;
      for (int y = 0; y < WindowHeight; ++y) {
        const std::array<int, 3> expected = c.FirstRedRow < 0      ? std::array<int, 3>{0, 255, 0}
                                            : y < c.FirstRedRow ? std::array<int, 3>{0, 0, 255}
                                                                : std::array<int, 3>{255, 0, 0};
        // Reports only the first wrong pixel of a column but counts them all.
        if (column[y] != expected && wrong++ == 0) ADD_FAILURE() << "first wrong pixel at " << x << ", " << y;
      }
      EXPECT_EQ(wrong, 0) << "column " << x;
    }
  }
}

// Shows that the sine is a step added to the level, not an offset from the starting level: after
// two calls at one reading the change is twice the step.
TEST_F(LayerTest, WaterTwoCallsAtOneClockReadingMoveTheLevelTwiceByTheSameAmount) {
  SetClock({1571});
  TWaterRenderer layer(0, -1.5, FakeTexture(52));
  const double step = std::sin(1.571) * 1.5 / 500;
  layer.Render(0);
  EXPECT_DOUBLE_EQ(layer.GetLevel(), -1.5 + step);
  auto quads = Capture([&] { layer.Render(0); }, TSpace::Ndc);
  EXPECT_DOUBLE_EQ(layer.GetLevel(), -1.5 + 2 * step);
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_NEAR(quads[0][2].Position.Y, 1.5 + 2 * step, 1e-4);
}

// ---- scroller ----

// TexLeft, TexRight, TexTop, TexBottom, Width, Height, BearingX, BearingY, Advance
const TGlyphInfo GlyphA = {0.125, 0.25, 0.5, 0.75, 20, 30, 2, 25, 24};
// 0xC3 and 0xA4 are the two UTF-8 bytes of the letter with code 0xE4. Giving each byte a glyph of
// its own shows whether the text was decoded or drawn byte by byte.
const TGlyphInfo GlyphC3 = {0.25, 0.375, 0.0, 0.25, 16, 40, 1, 38, 18};
const TGlyphInfo GlyphA4 = {0.5, 0.625, 0.25, 0.5, 12, 10, 3, 20, 15};

TTextureAtlas TestAtlas() { return MakeAtlas({{'A', GlyphA}, {0xC3, GlyphC3}, {0xA4, GlyphA4}}, 61); }

TEST_F(LayerTest, ScrollerPenStartsAt2160AndMovesBySpeedTimesTenPerCallWhateverTheTime) {
  struct TCase {
    const char* Name;
    std::int64_t Speed;
    // The pen of each frame is the position before that call's move, so three calls at speed 1
    // draw at 2160, 2150 and 2140 and leave 2130 behind.
    std::array<double, 3> Pens;
    std::int64_t ScrollXAfter;
  };
  const std::vector<TCase> cases = {
      {"speed 1", 1, {2160, 2150, 2140}, 2130},
      {"speed 0 stays outside the screen", 0, {2160, 2160, 2160}, 2160},
      {"negative speed moves right", -3, {2160, 2190, 2220}, 2250},
  };
  const std::array<double, 3> times = {0, -7.5, std::numeric_limits<double>::quiet_NaN()};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScrollerRenderer layer(0, "A", c.Speed, TestAtlas());
    EXPECT_EQ(layer.GetScrollX(), 2160);
    for (int call = 0; call < 3; ++call) {
      auto quads = Capture([&] { layer.Render(times[call]); }, TSpace::Design);
      ASSERT_EQ(quads.size(), 1u);
      ExpectGlyph(quads[0], GlyphA, c.Pens[call]);
      ExpectColour(quads[0], {1, 1, 1, 1});
    }
    EXPECT_EQ(layer.GetScrollX(), c.ScrollXAfter);
    EXPECT_FALSE(ScrollerFinished);
  }
}

TEST_F(LayerTest, ScrollerDecodesUtf8AndDrawsMalformedBytesAsTheirOwnGlyphs) {
  const TGlyphInfo glyphE4 = {0.75, 0.875, 0.5, 0.75, 14, 22, 1, 22, 17};
  const TGlyphInfo glyph81 = {0.875, 1, 0.75, 1, 6, 8, 0, 8, 7};
  const TGlyphInfo glyphC1 = {0.625, 0.75, 0.75, 1, 9, 9, 1, 9, 11};
  const TGlyphInfo glyphE2 = {0, 0.125, 0.75, 1, 10, 12, 2, 12, 13};
  const TTextureAtlas atlas = MakeAtlas(
      {{'A', GlyphA}, {0xC3, GlyphC3}, {0xA4, GlyphA4}, {0xE4, glyphE4}, {0x81, glyph81}, {0xC1, glyphC1},
       {0xE2, glyphE2}},
      61);
  // Stands for a code with no entry in the atlas. It still yields a quad, of zero size, and its
  // zero Advance leaves the pen where it was.
  const TGlyphInfo none{};
  struct TCase {
    const char* Name;
    std::string Text;
    std::vector<TGlyphInfo> Glyphs;
  };
  // C3 A4 decodes as (3 << 6) | 0x24 = 0xE4. C1 81 would give 0x41, the code of 'A', in more bytes
  // than needed, and ED A0 81 would give the surrogate 0xD801; both are refused and drawn byte by
  // byte. E2 82 AC is valid but gives 0x20AC, beyond the 256 entries, so it becomes a single empty
  // quad.
  const std::vector<TCase> cases = {
      {"a two-byte letter draws as its Latin-1 code", "\xC3\xA4", {glyphE4}},
      {"between other letters", "A\xC3\xA4" "A", {GlyphA, glyphE4, GlyphA}},
      {"a stray continuation byte", "\xA4" "A", {GlyphA4, GlyphA}},
      {"a lead byte cut off by the end", "A\xC3", {GlyphA, GlyphC3}},
      {"a lead byte before a plain letter", "\xC3" "A", {GlyphC3, GlyphA}},
      {"an overlong form of 'A'", "\xC1\x81", {glyphC1, glyph81}},
      {"a surrogate", "\xED\xA0\x81", {none, none, glyph81}},
      {"a three-byte letter beyond the atlas is an empty glyph", "\xE2\x82\xAC" "A", {none, GlyphA}},
      {"a three-byte lead cut off", "\xE2\x82" "A", {glyphE2, none, GlyphA}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScrollerRenderer layer(0, c.Text, 1, atlas);
    auto quads = Capture([&] { layer.Render(0); }, TSpace::Design);
    ASSERT_EQ(quads.size(), c.Glyphs.size());
    double pen = 2160;
    for (std::size_t i = 0; i < quads.size(); ++i) {
      ExpectGlyph(quads[i], c.Glyphs[i], pen);
      pen += c.Glyphs[i].Advance;
    }
  }
}

// The scene's own text with a font whose every code has a glyph of its own: one quad
// per letter, each with the glyph of the letter's code.
TEST_F(LayerTest, ScrollerDrawsTheSceneTextOneQuadPerLetter) {
  std::vector<std::pair<unsigned char, TGlyphInfo>> glyphs;
  for (int code = 0; code < 256; ++code) {
    // Each code gets its own cell of a 16 x 16 grid: 0xE4 = 228 lands in column 4, row 14.
    // Sixteenths are exact in float, so the exact texture comparison in ExpectGlyph holds.
    const float s = float(code % 16) / 16, t = float(code / 16) / 16;
    glyphs.push_back({static_cast<unsigned char>(code), {s, s + 1.0f / 16, t, t + 1.0f / 16, 4, 4, 0, 4, 5}});
  }
  const TTextureAtlas atlas = MakeAtlas(glyphs, 61);
  const std::string text(ScrollText);
  std::vector<unsigned char> letters;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Decodes independently of the layer: C3 B6 becomes 0xC0 | 0x36 = 0xF6, and ++i consumes the
    // second byte. Only plain ASCII and letters led by 0xC3 are handled, so scene text with other
    // letters needs more cases here.
    if (c == 0xC3) {
      letters.push_back(static_cast<unsigned char>(0xC0 | (static_cast<unsigned char>(text[++i]) & 0x3F)));
    } else {
      letters.push_back(c);
    }
  }
  TScrollerRenderer layer(0, text, 1, atlas);
  // The text runs far to the right of the window at 5 units a letter. Shrink 0.05 keeps normalized
  // coordinates out to 20 unclipped, and Capture's buffer limits the text to 862 letters.
  auto quads = Capture([&] { layer.Render(0); }, TSpace::Design, 0.05);
  ASSERT_EQ(quads.size(), letters.size());
  for (std::size_t i = 0; i < quads.size(); ++i) ExpectGlyph(quads[i], (*atlas.Glyphs)[letters[i]], 2160 + 5.0 * i);
}

TEST_F(LayerTest, ScrollerWithEmptyTextStillBindsItsAtlasAndKeepsMoving) {
  TScrollerRenderer layer(0, "", 1, TestAtlas());
  glBindTexture(GL_TEXTURE_2D, 0);
  for (std::int64_t expected : {2150, 2140}) {
    EXPECT_TRUE(Capture([&] { layer.Render(0); }, TSpace::Design).empty());
    EXPECT_EQ(layer.GetScrollX(), expected);
  }
  GLint bound = 0, depth = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(bound, 61);
  glGetIntegerv(GL_PROJECTION_STACK_DEPTH, &depth);
  // Depth 1 means that the projection stack was popped even though there was nothing to draw.
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_FALSE(ScrollerFinished);
}

TEST_F(LayerTest, ScrollerFinishesAfterDrawingTheFrameWhoseLastGlyphStartsLeftOfZero) {
  // Speed 108: the pens of the calls are 2160, 1080, 0, -1080. 'A' advances 5, so the
  // last glyph's left edge in the third call is 5 + its bearing.
  struct TCase {
    const char* Name;
    std::int32_t LastBearingX;
    bool Finished;
  };
  const std::vector<TCase> cases = {{"last glyph at x = 0", -5, false}, {"last glyph at x = -1", -6, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Needed for each case, because the previous one leaves the flag set and its scrollers would
    // draw nothing.
    ScrollerFinished = false;
    const TGlyphInfo a = {0, 0.5, 0, 0.5, 4, 4, 0, 4, 5};
    const TGlyphInfo b = {0.5, 1, 0, 0.5, 4, 4, c.LastBearingX, 4, 4};
    const TTextureAtlas atlas = MakeAtlas({{'A', a}, {'B', b}}, 62);
    TScrollerRenderer layer(0, "AB", 108, atlas);
    for (double pen : {2160.0, 1080.0, 0.0}) {
      EXPECT_FALSE(ScrollerFinished) << "before the pen at " << pen;
      auto quads = Capture([&] { layer.Render(0); }, TSpace::Design);
      ASSERT_EQ(quads.size(), 2u) << "pen at " << pen;
      ExpectGlyph(quads[0], a, pen);
      ExpectGlyph(quads[1], b, pen + a.Advance);
    }
    // At pen 0 the last glyph starts at 0 + 5 + bearing: 0 for a bearing of -5, which does not
    // finish, and -1 for -6, which does. The third frame is still drawn completely in both cases.
    EXPECT_EQ(ScrollerFinished, c.Finished);
    // The state belongs to the unit: once finished, a new scroller draws nothing either.
    TScrollerRenderer other(0, "AB", 1, atlas);
    // This has to come before the next call of layer: in the unfinished case that call draws at
    // pen -1080, which finishes the scroller and would silence other as well.
    EXPECT_EQ(Capture([&] { other.Render(0); }, TSpace::Design).size(), c.Finished ? 0u : 2u);
    auto after = Capture([&] { layer.Render(0); }, TSpace::Design);
    EXPECT_EQ(after.size(), c.Finished ? 0u : 2u);
    // A finished scroller also stops moving. Three calls lead to 2160 - 3 * 1080 = -1080, and only
    // the unfinished one takes a fourth step to -2160.
    EXPECT_EQ(layer.GetScrollX(), c.Finished ? -1080 : -2160);
  }
}

TEST_F(LayerTest, ScrollerWithAnAtlasWithoutGlyphsDrawsEmptyQuadsAtThePen) {
  TScrollerRenderer layer(0, "Hi\xC3\xA4", 1, TTextureAtlas{});
  auto quads = Capture([&] { layer.Render(0); }, TSpace::Design);
  // Four bytes make three letters, as the last two bytes form one. With no glyph table each quad
  // is empty and the advance is 0, so all three lie on the pen's starting point on the baseline.
  ASSERT_EQ(quads.size(), 3u) << "one per letter";
  for (const TQuad& quad : quads) ExpectCorners(quad, Rectangle(2160, 100, 2160, 100), 0.02);
  EXPECT_EQ(layer.GetScrollX(), 2150);
}

}  // namespace
