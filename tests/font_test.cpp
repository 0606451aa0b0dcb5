// The font atlas: its packing and colour rules, and whole atlases that FreeType makes
// from the real font and from small bitmap fonts, uploaded to a real GL.
#include <GL/gl.h>
#include <fcntl.h>
#include <ft2build.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>
#include FT_FREETYPE_H

#include "TestSupport.hpp"
#include "display/uGLX.hpp"
#include "text/uFont.hpp"

namespace {

// Opens the log lines that the atlas tests compare character by character. The failure cases
// further down spell it out again with escaped brackets, because their expected output is a
// regular expression.
const std::string Prefix = "[uFont] GenerateTextureAtlasBMP: ";

// The name is the same for every test, so the tests that create or look for this file hold a
// TTemporaryFilesLock while they do.
std::string TemporaryFontPath() { return ExecutableDirectory() + "/quendel-epic-tolvane-temp-font.ttf"; }


// The stream points into a copy of the bytes held by a shared_ptr, not into the argument. Callers
// can therefore pass a temporary, as in MakeFontResource(RealFontBytes()).
TResource MakeFontResource(const std::string& bytes) {
  auto owner = std::make_shared<std::string>(bytes);
  TResource resource;
  resource.Name = "FONT";
  resource.Stream = TResourceStream(owner, reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size());
  return resource;
}

std::string RealFontBytes() {
  for (const auto& [name, path] : RealResources())
    if (name == "FONT") return ReadFile(path);
  // Empty means that no resource named FONT was listed. Callers that check for this fail with a
  // message about the build instead of a puzzling font error.
  return "";
}

// A BDF bitmap font: FreeType renders its glyphs as one bit per pixel.
struct TBitmapGlyph {
  int Code;
  // In pixels. The offsets place the lower left corner of the glyph's box relative to the origin
  // on the baseline, so the top bearing is YOffset + Height: -1 + 7 = 6 for the triangle used
  // below.
  int Width, Height, XOffset, YOffset, Advance;
  std::vector<std::string> Rows;  // hexadecimal, top row first
};

// Writes the font as BDF text. The declared counts, such as STARTPROPERTIES and CHARS, have to
// match the lines that follow them, so adding a property here means raising its count too.
std::string BitmapFont(int points, int ascent, int descent, const std::vector<TBitmapGlyph>& glyphs) {
  // Points become pixels at 96 dpi with the fraction dropped: 9 points give 12 pixels, 3 give 4.
  // FreeType matches a requested size against this one, since a bitmap font cannot be scaled.
  int pixels = points * 96 / 72;
  std::string s = "STARTFONT 2.1\nFONT -tolvane-fixture-medium-r-normal--" + std::to_string(pixels) +
                  "-" + std::to_string(points * 10) + "-96-96-c-80-iso8859-1\n";
  s += "SIZE " + std::to_string(points) + " 96 96\n";
  s += "FONTBOUNDINGBOX 32 " + std::to_string(ascent + descent) + " 0 " + std::to_string(-descent) + "\n";
  // The line height comes from ascent plus descent, 10 + 2 = 12 in the triangle font. Registry and
  // encoding declare the codes as ISO 8859-1, whose values equal the Unicode ones, so a lookup by
  // character code finds the glyphs.
  s += "STARTPROPERTIES 5\nPIXEL_SIZE " + std::to_string(pixels) + "\nFONT_ASCENT " + std::to_string(ascent) +
       "\nFONT_DESCENT " + std::to_string(descent) + "\nCHARSET_REGISTRY \"ISO8859\"\nCHARSET_ENCODING \"1\"\n" +
       "ENDPROPERTIES\nCHARS " + std::to_string(glyphs.size()) + "\n";
  for (const TBitmapGlyph& g : glyphs) {
    s += "STARTCHAR c" + std::to_string(g.Code) + "\nENCODING " + std::to_string(g.Code) + "\nSWIDTH 500 0\nDWIDTH " +
         std::to_string(g.Advance) + " 0\nBBX " + std::to_string(g.Width) + " " + std::to_string(g.Height) + " " +
         std::to_string(g.XOffset) + " " + std::to_string(g.YOffset) + "\nBITMAP\n";
    // BDF pads each row to whole bytes. A row 7 pixels wide takes two digits, and one 30 wide
    // takes eight: FFFFFFFC is 30 set bits and 2 bits of padding.
    for (const std::string& row : g.Rows) s += row + "\n";
    s += "ENDCHAR\n";
  }
  return s + "ENDFONT\n";
}

// What FreeType itself renders for a font, looked up the same way the atlas does.
struct TReferenceGlyph {
  // Left and Top lead from the pen position on the baseline to the bitmap's top left corner, with
  // Top counted upwards. Advance is in whole pixels.
  int Width = 0, Rows = 0, Left = 0, Top = 0, Advance = 0;
  std::vector<std::uint8_t> Coverage;  // top row first, Width bytes a row
};

// Copies the glyph out of the slot, because the next load into the same face overwrites it. It
// reads one byte per pixel, so it fits the greyscale bitmaps of RenderReference but not one-bit
// ones.
TReferenceGlyph TakeGlyph(FT_GlyphSlot slot) {
  TReferenceGlyph g;
  const FT_Bitmap& b = slot->bitmap;
  g.Width = int(b.width);
  g.Rows = int(b.rows);
  g.Left = slot->bitmap_left;
  g.Top = slot->bitmap_top;
  // FreeType gives the advance in 64ths of a pixel; the shift keeps the whole pixels, so 640
  // becomes 10.
  g.Advance = int(slot->advance.x >> 6);
  // The pitch may be larger than the width. Stepping by it skips the padding, and Coverage ends up
  // tightly packed, which is why it can be indexed as r * Width + x.
  for (int r = 0; r < g.Rows; ++r)
    for (int x = 0; x < g.Width; ++x) g.Coverage.push_back(b.buffer[r * b.pitch + x]);
  return g;
}

struct TReferenceFont {
  std::int64_t LineHeight = 0;
  std::vector<TReferenceGlyph> Glyphs;  // by character code
  std::vector<bool> Mapped;             // the font has a glyph of its own for the code
  TReferenceGlyph GlyphZero;
};

TReferenceFont RenderReference(const std::string& bytes, int size) {
  // These have to stay in step with the flags the atlas loads its glyphs with. Other hinting
  // changes widths, bearings and coverage, and the tests compare all of them exactly.
  const FT_Int32 flags = FT_LOAD_RENDER | FT_LOAD_FORCE_AUTOHINT | FT_LOAD_TARGET_LIGHT;
  TReferenceFont font;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  EXPECT_EQ(FT_Init_FreeType(&library), 0);
  // FreeType reads from this memory without copying it, so bytes has to outlive the face. It does,
  // as the face is released before the function returns.
  EXPECT_EQ(FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()), FT_Long(bytes.size()), 0, &face), 0);
  // The size is in 64ths of a point and the width of 0 means the same as the height. At 96 dpi, 16
  // points are 21.33 pixels.
  EXPECT_EQ(FT_Set_Char_Size(face, 0, size * 64, 96, 96), 0);
  font.LineHeight = face->size->metrics.height >> 6;
  for (FT_ULong code = 0; code < 256; ++code) {
    // A code the font does not map still loads successfully, as glyph 0. The result therefore
    // cannot tell the two apart, and Mapped asks for the glyph index separately.
    EXPECT_EQ(FT_Load_Char(face, code, flags), 0);
    font.Glyphs.push_back(TakeGlyph(face->glyph));
    font.Mapped.push_back(FT_Get_Char_Index(face, code) != 0);
  }
  EXPECT_EQ(FT_Load_Glyph(face, 0, flags), 0);
  font.GlyphZero = TakeGlyph(face->glyph);
  // This releases the face along with the library. Nothing in the returned font points into
  // FreeType, since TakeGlyph has copied the pixels.
  FT_Done_FreeType(library);
  return font;
}

// The texel a glyph of coverage v should leave: its red capped at 180, v as opacity.
std::array<std::uint8_t, 4> ExpectedTexel(std::uint8_t v) {
  // Coverage 100 gives 100, 0, 0, 100, while 200 gives 180, 0, 0, 200: only red is capped, opacity
  // keeps the full value.
  return {std::uint8_t(std::min<int>(v, 180)), 0, 0, v};
}

// Rows run from the top with 4 bytes a texel. There is no range check, so callers keep x and y
// inside the atlas.
std::array<std::uint8_t, 4> TexelAt(const TTextureAtlas& atlas, std::int64_t x, std::int64_t y) {
  const std::uint8_t* p = atlas.Data.data() + (y * atlas.Width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The cut to an integer loses nothing: the side is a power of two, so column / side is exact in
// binary. Column 37 of 256 comes back as 37, not 36.
std::int64_t TexelColumn(long double t, const TTextureAtlas& atlas) { return std::int64_t(t * atlas.Width); }
std::int64_t TexelRow(long double t, const TTextureAtlas& atlas) { return std::int64_t(t * atlas.Height); }

// ---------------------------------------------------------------------------------
// The rules on their own

TEST(AtlasSide, IsTheSmallestPowerOfTwoHoldingSixteenRows) {
  struct TCase {
    std::int64_t LineHeight, Side;
  };
  // The side is the first power of two not below 16 * (line height + 1). Line height 255 needs 16
  // * 256 = 4096 and gets just that; 256 needs 4112 and goes up to 8192.
  const TCase cases[] = {{0, 16},      {1, 32},      {255, 4096},  {256, 8192},   {300, 8192},
                         {334, 8192},  {511, 8192},  {512, 16384}, {1023, 16384}, {1024, 32768}};
  for (const TCase& c : cases) EXPECT_EQ(ComputeAtlasSide(c.LineHeight), c.Side) << "line height " << c.LineHeight;
}

// A glyph stays in the row only while pen + width is less than 32: 10 + 21 = 31 stays, 10 + 22 =
// 32 moves to column 0 of the next row. Afterwards the pen stands one column past the glyph. A
// glyph as wide as the atlas moves down even from column 0.
TEST(GlyphPacking, BreaksTheRowWhenAGlyphWouldReachTheRightEdge) {
  struct TCase {
    const char* Label;
    TAtlasPen Pen;
    std::int64_t Width;
    TAtlasPen At, After;
  };
  // An atlas 32 texels wide, rows 7 + 1 apart.
  const TCase cases[] = {
      {"fits with room to spare", {10, 0}, 5, {10, 0}, {16, 0}},
      {"ends one texel before the edge", {10, 0}, 21, {10, 0}, {32, 0}},
      {"would end exactly at the edge", {10, 0}, 22, {0, 8}, {23, 8}},
      {"would pass the edge", {10, 8}, 30, {0, 16}, {31, 16}},
      {"empty glyph still moves the pen", {10, 8}, 0, {10, 8}, {11, 8}},
      {"empty glyph with the pen at the edge", {32, 0}, 0, {0, 8}, {1, 8}},
      {"a glyph as wide as the atlas", {0, 0}, 32, {0, 8}, {33, 8}},
  };
  for (const TCase& c : cases) {
    TAtlasPen pen = c.Pen;
    // The call returns the glyph's place and moves pen itself on to the next one, so both are
    // checked.
    TAtlasPen at = PlaceGlyph(pen, c.Width, 32, 7);
    EXPECT_EQ(at.X, c.At.X) << c.Label;
    EXPECT_EQ(at.Y, c.At.Y) << c.Label;
    EXPECT_EQ(pen.X, c.After.X) << c.Label;
    EXPECT_EQ(pen.Y, c.After.Y) << c.Label;
  }
}

TEST(GlyphCopy, ReadsTheTopRowFirstWhicheverWayFreeTypeStoresTheRows) {
  TUInt32DynArray colours;
  // Captured only to keep the table's log line out of the test's own output.
  testing::internal::CaptureStdout();
  GenerateGLColorTable(colours);
  testing::internal::GetCapturedStdout();
  // A 3 x 2 bitmap, rows padded to 4 bytes: top row 10 20 30, bottom row 40 50 255.
  const std::vector<std::uint8_t> downward = {10, 20, 30, 99, 40, 50, 255, 99};
  const std::vector<std::uint8_t> upward = {40, 50, 255, 99, 10, 20, 30, 99};  // bottom row first
  struct TCase {
    const char* Label;
    const std::vector<std::uint8_t>& Buffer;
    std::int32_t Pitch;
  };
  for (const TCase& c : {TCase{"positive pitch", downward, 4}, TCase{"negative pitch", upward, -4}}) {
    TTextureAtlas atlas;
    atlas.Width = atlas.Height = 8;
    atlas.Data = TUInt8DynArray(8 * 8 * 4);
    // The pointer is the start of the memory for both pitches. With -4 the top row begins at byte
    // 4 and the bottom row at byte 0. The bitmap goes to column 2, row 1 of the 8 x 8 atlas.
    CopyGlyphBitmap(c.Buffer.data(), c.Pitch, 3, 2, colours, atlas.Data.MutableData(), 8, 2, 1);
    const std::uint8_t coverage[2][3] = {{10, 20, 30}, {40, 50, 255}};
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        // All 64 texels are compared, not just the six of the glyph. A copy that ran over its
        // rectangle, or took in the padding bytes of 99, would show.
        bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
        EXPECT_EQ(TexelAt(atlas, x, y), ExpectedTexel(inside ? coverage[y - 1][x - 2] : 0))
            << c.Label << " at " << x << "," << y;
      }
  }
}

TEST(GLColorTable, StoresCoverageAsOpacityInRedCappedAt180) {
  // Starts with three entries to show that the old contents are replaced: appending would give
  // 259.
  TUInt32DynArray table{1, 2, 3};
  testing::internal::CaptureStdout();
  GenerateGLColorTable(table);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[uFont] GenerateGLColorTable: Generated 256 colors\n");
  ASSERT_EQ(table.size(), 256u);
  struct TCase {
    std::uint32_t Coverage, Packed;
  };
  // Red sits in the highest byte and opacity in the lowest. At 181 the opacity goes on to B5 while
  // red stays at B4, which is 180.
  const TCase cases[] = {{0, 0x00000000}, {1, 0x01000001},   {100, 0x64000064},
                         {180, 0xB40000B4}, {181, 0xB40000B5}, {255, 0xB40000FF}};
  for (const TCase& c : cases) EXPECT_EQ(table[c.Coverage], c.Packed) << "coverage " << c.Coverage;
}

// ---------------------------------------------------------------------------------
// Whole atlases, made with a GL context current

class FontAtlas : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER("DISPLAY");
    FLock = std::make_unique<TTemporaryFilesLock>();
    FDisplay = std::make_unique<TTolvaneDisplay>();
  }

  // Members are destroyed in reverse order, so the display goes first and the lock is held until
  // after that.
  std::unique_ptr<TTemporaryFilesLock> FLock;
  std::unique_ptr<TTolvaneDisplay> FDisplay;
};

TEST_F(FontAtlas, BuiltInFontAtSize180Is8192SquareAndLogsSixLines) {
  TResource font = MakeFontResource(RealFontBytes());
  ASSERT_GT(font.Stream.Size(), 0u) << "the build makes the FONT resource";
  testing::internal::CaptureStdout();
  TTextureAtlas atlas = GenerateTextureAtlasBMP(font, 180);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            Prefix + "Generating Font Atlas\n" +
            Prefix + "Creating temporary font file: " + ExecutableDirectory() + "/quendel-epic-tolvane-temp-font.ttf\n" +
            Prefix + "Atlas-Texture dimensions: 8192x8192\n" +
            Prefix + "Rendering Bitmap\n"
            "[uFont] GenerateGLColorTable: Generated 256 colors\n" +
            Prefix + "Creating GL Texture\n");
  EXPECT_EQ(atlas.Width, 8192);
  EXPECT_EQ(atlas.Height, 8192);
  // Four bytes a texel make this 256 MiB, which is why the test that compares every texel uses a
  // small size instead.
  EXPECT_EQ(atlas.Data.size(), 8192u * 8192u * 4u);
  ASSERT_TRUE(atlas.Glyphs);
  EXPECT_EQ(atlas.Glyphs->size(), 256u);
  EXPECT_GT((*atlas.Glyphs)['W'].Width, 0);
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(bound, atlas.TextureID);
  EXPECT_NE(atlas.TextureID, 0);
  EXPECT_FALSE(FileExists(TemporaryFontPath()));
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(FontAtlas, SmallAtlasHoldsWhatFreeTypeRendersWhereThePackingPutsIt) {
  const int size = 16;
  const std::string bytes = RealFontBytes();
  ASSERT_FALSE(bytes.empty()) << "the build makes the FONT resource";
  TResource font = MakeFontResource(bytes);
  testing::internal::CaptureStdout();
  TTextureAtlas atlas = GenerateTextureAtlasBMP(font, size);
  testing::internal::GetCapturedStdout();
  TReferenceFont reference = RenderReference(bytes, size);

  // The side is computed from FreeType's own line height. The two assertions on it must stop the
  // test, because the loops below index Data with side and would read outside a smaller atlas.
  const std::int64_t side = ComputeAtlasSide(reference.LineHeight);
  ASSERT_EQ(atlas.Width, side);
  ASSERT_EQ(atlas.Height, side);
  ASSERT_EQ(atlas.Glyphs->size(), 256u);

  // Every entry matches FreeType's glyph, lies where the packing rule puts it, and its
  // texels carry the glyph's coverage; every other texel stays transparent black.
  std::vector<bool> covered(std::size_t(side * side), false);
  // Replays the packing from an empty atlas. The codes have to be visited in order from 0, since
  // each place depends on the widths of all glyphs before it.
  TAtlasPen pen;
  for (int code = 0; code < 256; ++code) {
    const TReferenceGlyph& want = reference.Glyphs[std::size_t(code)];
    const TGlyphInfo& g = (*atlas.Glyphs)[std::size_t(code)];
    EXPECT_EQ(g.Width, want.Width) << "code " << code;
    EXPECT_EQ(g.Height, want.Rows) << "code " << code;
    EXPECT_EQ(g.BearingX, want.Left) << "code " << code;
    EXPECT_EQ(g.BearingY, want.Top) << "code " << code;
    EXPECT_EQ(g.Advance, want.Advance) << "code " << code;
    TAtlasPen at = PlaceGlyph(pen, want.Width, side, reference.LineHeight);
    // Exact comparison works here because dividing by a power of two leaves no rounding error.
    EXPECT_EQ(g.TexLeft, (long double)(double(at.X) / double(side))) << "code " << code;
    EXPECT_EQ(g.TexTop, (long double)(double(at.Y) / double(side))) << "code " << code;
    // The right and bottom edges are exclusive, one past the last texel, so an empty glyph has
    // equal edges.
    EXPECT_EQ(g.TexRight, (long double)(double(at.X + want.Width) / double(side))) << "code " << code;
    EXPECT_EQ(g.TexBottom, (long double)(double(at.Y + want.Rows) / double(side))) << "code " << code;
    // Counting first gives one failure per glyph rather than one for each wrong texel.
    int wrong = 0;
    for (int r = 0; r < want.Rows; ++r)
      for (int x = 0; x < want.Width; ++x) {
        if (TexelAt(atlas, at.X + x, at.Y + r) != ExpectedTexel(want.Coverage[std::size_t(r * want.Width + x)])) ++wrong;
        covered[std::size_t((at.Y + r) * side + at.X + x)] = true;
      }
    EXPECT_EQ(wrong, 0) << "texels of code " << code;
  }
  // Without a second row, the row break would go untested in a whole atlas.
  EXPECT_GT(pen.Y, 0) << "the glyphs should fill more than one row";
  std::int64_t strayTexels = 0;
  for (std::int64_t i = 0; i < side * side; ++i)
    if (!covered[std::size_t(i)] && TexelAt(atlas, i % side, i / side) != ExpectedTexel(0)) ++strayTexels;
  EXPECT_EQ(strayTexels, 0);

  // The space is an empty glyph that still moves the pen by one column.
  const TGlyphInfo& space = (*atlas.Glyphs)[' '];
  EXPECT_EQ(space.Width, 0);
  EXPECT_EQ(space.Height, 0);
  EXPECT_EQ(space.TexLeft, space.TexRight);
  EXPECT_EQ(space.TexTop, space.TexBottom);
  EXPECT_GT(space.Advance, 0);
  const TGlyphInfo& bang = (*atlas.Glyphs)['!'];
  // Code 33 is packed straight after the space, so it lies one column further on: width 0 plus the
  // gap of 1. If a row break falls between the two, there is nothing to compare.
  if (bang.TexTop == space.TexTop) {
    EXPECT_EQ(TexelColumn(bang.TexLeft, atlas), TexelColumn(space.TexLeft, atlas) + 1);
  }

  // Control codes and codes the font lacks get the font's glyph 0.
  EXPECT_FALSE(reference.Mapped[1]);
  // The check on code 1 just above ensures that at least one code gets past the continue, so this
  // loop cannot pass by testing nothing.
  for (int code = 0; code < 256; ++code) {
    if (reference.Mapped[std::size_t(code)]) continue;
    const TGlyphInfo& g = (*atlas.Glyphs)[std::size_t(code)];
    EXPECT_EQ(g.Width, reference.GlyphZero.Width) << "code " << code;
    EXPECT_EQ(g.Height, reference.GlyphZero.Rows) << "code " << code;
    EXPECT_EQ(g.Advance, reference.GlyphZero.Advance) << "code " << code;
  }

  // The texture bound afterwards is the atlas, holding exactly the bytes of Data.
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  // It has to stop here on a mismatch: glGetTexImage would otherwise write a different texture,
  // perhaps a larger one, into a buffer sized for the atlas.
  ASSERT_EQ(bound, atlas.TextureID);
  // RGBA rows are multiples of 4 bytes long, so GL's default pack alignment adds no padding and
  // the buffer can be compared with Data directly.
  std::vector<std::uint8_t> texels(std::size_t(side * side * 4));
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  EXPECT_TRUE(std::equal(texels.begin(), texels.end(), atlas.Data.data())) << "GL's texels differ from Data";
  // None of these four values is GL's default, so a parameter that was not set shows up here.
  const GLenum parameters[][2] = {{GL_TEXTURE_MAG_FILTER, GL_NEAREST},
                                  {GL_TEXTURE_MIN_FILTER, GL_NEAREST},
                                  {GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE},
                                  {GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE}};
  for (const auto& p : parameters) {
    GLint value = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, p[0], &value);
    EXPECT_EQ(GLenum(value), p[1]) << "parameter 0x" << std::hex << p[0];
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(FontAtlas, TemporaryFileIsReplacedAndRemovedAfterUse) {
  // The leftover is not a font, so an atlas can only come out if the file's contents were
  // replaced.
  WriteFile(TemporaryFontPath(), "a leftover of an earlier run");
  chmod(TemporaryFontPath().c_str(), 0644);
  TResource font = MakeFontResource(RealFontBytes());
  ASSERT_GT(font.Stream.Size(), 0u) << "the build makes the FONT resource";
  testing::internal::CaptureStdout();
  TTextureAtlas atlas = GenerateTextureAtlasBMP(font, 12);
  testing::internal::GetCapturedStdout();
  EXPECT_GT((*atlas.Glyphs)['A'].Width, 0) << "the font was read, not the leftover";
  EXPECT_FALSE(FileExists(TemporaryFontPath()));
}

// A link at the name loses the name; what it points to is neither followed nor written.
TEST_F(FontAtlas, SymbolicLinkAtTheTemporaryNameIsNotFollowed) {
  const std::string target = MakeTestDirectory("font-link") + "/target";
  WriteFile(target, "not to be touched");
  chmod(target.c_str(), 0644);
  // symlink fails if the name is already taken, so this also establishes that no earlier test left
  // a file behind.
  ASSERT_EQ(symlink(target.c_str(), TemporaryFontPath().c_str()), 0);
  TResource font = MakeFontResource(RealFontBytes());
  testing::internal::CaptureStdout();
  TTextureAtlas atlas = GenerateTextureAtlasBMP(font, 12);
  testing::internal::GetCapturedStdout();
  EXPECT_GT((*atlas.Glyphs)['A'].Width, 0);
  EXPECT_EQ(ReadFile(target), "not to be touched");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mode is checked as well as the contents, because a chmod through the link would change the
  // target without writing to it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The target still exists, so a link left in place would count as existing whether or not the
  // check follows links.
  EXPECT_FALSE(FileExists(TemporaryFontPath()));
}

TEST_F(FontAtlas, OneBitBitmapGlyphsAreStoredAsFullCoverage) {
  // A right triangle, 7 wide and 7 high, so that a flip in either direction shows.
  const std::vector<std::string> triangle = {"80", "C0", "E0", "F0", "F8", "FC", "FE"};
  TResource font = MakeFontResource(BitmapFont(9, 10, 2, {{32, 1, 1, 0, 0, 4, {"00"}}, {65, 7, 7, 1, -1, 9, triangle}}));
  testing::internal::CaptureStdout();
  TTextureAtlas atlas = GenerateTextureAtlasBMP(font, 9);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(atlas.Width, 256);  // line height 12: 16 rows of 13
  const TGlyphInfo& a = (*atlas.Glyphs)['A'];
  EXPECT_EQ(a.Width, 7);
  EXPECT_EQ(a.Height, 7);
  EXPECT_EQ(a.BearingX, 1);
  EXPECT_EQ(a.BearingY, 6);
  EXPECT_EQ(a.Advance, 9);
  // Row r of the triangle has r + 1 leading bits set, from 80 with one to FE with seven, so x <= r
  // is the filled part. A set bit has to arrive as coverage 255, not as 1.
  std::int64_t left = TexelColumn(a.TexLeft, atlas), top = TexelRow(a.TexTop, atlas);
  for (int r = 0; r < 7; ++r)
    for (int x = 0; x < 7; ++x)
      EXPECT_EQ(TexelAt(atlas, left + x, top + r), ExpectedTexel(x <= r ? 255 : 0)) << x << "," << r;
}

// ---------------------------------------------------------------------------------
// Fonts the atlas cannot be made from end the program with one line

struct TFailureCase {
  // Also becomes the end of the test's name, so it may hold only letters, digits and underscores.
  const char* Name;
  // A function rather than the bytes, because the table is filled before main starts; the real
  // font is read only when its test runs.
  std::string (*Bytes)();
  std::int32_t Size;
  // A regular expression that may match anywhere in the output. The closing $ makes the error the
  // last thing printed.
  const char* Output;  // what ends standard output
};

std::string NotAFont() { return "this is plain text, not a font"; }
// Its only size is 12 pixels, while the 20 points its case asks for are 26.67.
std::string TwelvePixelBitmapFont() { return BitmapFont(9, 10, 2, {{65, 7, 7, 0, 0, 8, {"80", "C0", "E0", "F0", "F8", "FC", "FE"}}}); }
// Lines 1 texel high and glyphs 30 wide: the 32-texel atlas takes one glyph a row, two
// rows apart, and the sixteenth row is the last that fits.
std::string WideGlyphBitmapFont() { return BitmapFont(3, 1, 0, {{32, 30, 1, 0, 0, 31, {"FFFFFFFC"}}}); }

// GoogleTest finds this by argument lookup and prints the name; without it a failure would show
// the parameter as raw bytes.
void PrintTo(const TFailureCase& c, std::ostream* out) { *out << c.Name; }

// The child that ends takes the lock itself: the parent must not hold it meanwhile.
class FontAtlasDeathTest : public testing::TestWithParam<TFailureCase> {};

TEST_P(FontAtlasDeathTest, EndsWithOneLineAndCode217AndRemovesTheFile) {
  REQUIRE_SERVER("DISPLAY");
  // In this style the child runs the test program afresh up to the EXPECT_EXIT, instead of
  // carrying on from a fork of a parent that may hold threads and connections.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TFailureCase& c = GetParam();
  TResource font = MakeFontResource(c.Bytes());
  // EXPECT_EXIT matches only standard error, but the messages go to standard output, hence the
  // redirection.
  EXPECT_EXIT(STDOUT_TO_STDERR({
                TTemporaryFilesLock lock;
                TTolvaneDisplay display;
                GenerateTextureAtlasBMP(font, c.Size);
              }),
              testing::ExitedWithCode(217), c.Output);
  // Taken once the child has ended. The file has to be gone although the child left by exiting in
  // the middle of making the atlas.
  TTemporaryFilesLock lock;
  EXPECT_FALSE(FileExists(TemporaryFontPath()));
}

// In the last case the side is 32 and a glyph leaves the pen at column 31, so the next one breaks
// the row. Codes 0 to 15 take rows 0, 2 and so on up to 30; code 16 would start at row 32, outside
// the atlas.
const TFailureCase FailureCases[] = {
    {"NotAFont", NotAFont, 20,
     "Creating temporary font file: [^\n]*\n\\[uFont\\] GenerateTextureAtlasBMP: ERROR: the font cannot be opened\n$"},
    {"SizeTheBitmapFontLacks", TwelvePixelBitmapFont, 20,
     "\n\\[uFont\\] GenerateTextureAtlasBMP: ERROR: the font cannot be set to size 20\n$"},
    // Line height about 3330: a side beyond what any GL offers.
    {"AtlasAboveTheLargestTexture", RealFontBytes, 2000,
     "Atlas-Texture dimensions: 65536x65536\n"
     "\\[uFont\\] GenerateTextureAtlasBMP: ERROR: the atlas side 65536 is larger than GL_MAX_TEXTURE_SIZE [0-9]+\n$"},
    {"GlyphsBelowTheBottomEdge", WideGlyphBitmapFont, 3,
     "Atlas-Texture dimensions: 32x32\n(.*\n)*"
     "\\[uFont\\] GenerateTextureAtlasBMP: ERROR: the glyph of code 16 does not fit the atlas\n$"},
};
INSTANTIATE_TEST_SUITE_P(Fonts, FontAtlasDeathTest, testing::ValuesIn(FailureCases),
                         [](const testing::TestParamInfo<TFailureCase>& info) { return std::string(info.param.Name); });

// A GL without the memory to store the atlas (out of memory) would leave the text blank.
TEST(FontAtlasUploadDeathTest, AnAtlasGLCannotStoreEndsWithItsLineAndCode200) {
  REQUIRE_SERVER("DISPLAY");
  if (!AddressSpaceCanBeLimited()) GTEST_SKIP() << "a sanitizer's allocator aborts when memory runs out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TResource font = MakeFontResource(RealFontBytes());
  // The limit is set after the display exists, so that setting up GL does not run into it. Of the
  // 24 MiB left, the pixels take 16, and the remaining 8 cannot hold a second copy.
  EXPECT_EXIT(STDOUT_TO_STDERR({
                TTemporaryFilesLock lock;
                TTolvaneDisplay display;
                // Size 60 makes a 2048 x 2048 atlas: room for its 16 MiB of pixels and
                // FreeType, but not for the texture's 16 MiB as well.
                LeaveAddressSpace(24 << 20);
                GenerateTextureAtlasBMP(font, 60);
              }),
              testing::ExitedWithCode(200),
              "Atlas-Texture dimensions: 2048x2048\n(.*\n)*"
              "\\[uFont\\] GenerateTextureAtlasBMP: Creating GL Texture\n"
              "\\[uFont\\] GenerateTextureAtlasBMP: uploading the atlas: GL ERROR: out of memory\n$");
  // The upload comes late, after the font has been read, and the temporary file must be gone by
  // this exit too.
  TTemporaryFilesLock lock;
  EXPECT_FALSE(FileExists(TemporaryFontPath()));
}

}  // namespace
