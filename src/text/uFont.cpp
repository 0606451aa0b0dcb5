/*
 * Turns a font resource into an RGBA texture and a table of glyph metrics indexed by character
 * code. GenerateTextureAtlasBMP drives the work: the font goes through a temporary file into
 * memory, FreeType renders each code, PlaceGlyph picks its spot and CopyGlyphBitmap colours it
 * there, and the finished pixels are uploaded once. The pen carries the packing state from glyph
 * to glyph, and TFontSource holds what must be released on success and failure alike. A font that
 * cannot be opened, sized or fitted ends the process instead of returning an empty atlas.
 */
#include "text/uFont.hpp"

#include <GL/gl.h>
#include <ft2build.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include FT_FREETYPE_H
#include FT_BITMAP_H

#include "display/uGLX.hpp"
#include "engine/uFiles.hpp"

namespace {

const char* const TemporaryFontName = "quendel-epic-tolvane-temp-font.ttf";

// Auto-hinted in light mode and rendered at once into one coverage byte per pixel.
constexpr FT_Int32 GlyphLoadFlags = FT_LOAD_RENDER | FT_LOAD_FORCE_AUTOHINT | FT_LOAD_TARGET_LIGHT;
// Rendering is 0x4, the forced auto-hinter 0x20, and light mode is target 1 shifted left by 16
// bits, 0x10000.
static_assert(GlyphLoadFlags == 0x10024);

constexpr int GlyphCount = 256;
constexpr FT_UInt Resolution = 96;

// What one call holds open: the temporary file (its name already removed), the font
// bytes read back from it and FreeType with its face.
struct TFontSource {
  int File = -1;
  // FT_New_Memory_Face does not copy its input, so these bytes must stay put and unresized until
  // the face is released.
  std::vector<FT_Byte> Bytes;
  FT_Library Library = nullptr;
  FT_Face Face = nullptr;
};

// Resetting each field after its release makes a second call do nothing.
void ReleaseFontSource(TFontSource& source) {
  if (source.Library != nullptr) FT_Done_FreeType(source.Library);  // releases the face too
  source.Library = nullptr;
  source.Face = nullptr;
  if (source.File >= 0) close(source.File);
  source.File = -1;
}

void LogAtlas(const std::string& text) { WriteLine("[uFont] GenerateTextureAtlasBMP: " + text); }

// Releases by hand first, because Halt does not return and the caller's cleanup would not run.
[[noreturn]] void FailFont(TFontSource& source, const std::string& reason) {
  ReleaseFontSource(source);
  LogAtlas("ERROR: " + reason);
  Halt(ExitUnhandled);
}

// FreeType gets the bytes read back through our own descriptor, never the file by its
// name, which is gone by then.
bool ReadFontBytes(TFontSource& source, std::uint64_t size) {
  source.Bytes.resize(size);
  return ReadFully(source.File, source.Bytes.data(), size) == ssize_t(size);
}

// The glyph slot's bitmap as 8-bit coverage 0 to 255. FreeType renders outlines that
// way already; a bitmap font hands out other depths, which are converted into `converted`.
const FT_Bitmap* CoverageBitmap(FT_Library library, const FT_Bitmap& bitmap, FT_Bitmap& converted) {
  if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.num_grays == 256) return &bitmap;
  // Alignment 1 packs the converted rows without padding. The result lives in `converted`, so it
  // is valid only until the next conversion.
  if (FT_Bitmap_Convert(library, &bitmap, &converted, 1) != 0) return nullptr;
  int levels = converted.num_grays;
  if (levels > 1 && levels != 256) {
    std::size_t count = std::size_t(converted.rows) * std::size_t(converted.pitch < 0 ? -converted.pitch : converted.pitch);
    // Stretches the levels to the full range: with 4 levels, value 2 becomes 2 * 255 / 3 = 170;
    // with 2 levels, 1 becomes 255.
    for (std::size_t i = 0; i < count; ++i) converted.buffer[i] = FT_Byte(converted.buffer[i] * 255 / (levels - 1));
  }
  return &converted;
}

}  // namespace

// Coverage goes into alpha unchanged and into red up to 180, while entry 0 stays fully
// transparent. Coverage 100 gives red 100, alpha 100; coverage 200 gives red 180, alpha 200.
void GenerateGLColorTable(TUInt32DynArray& table) {
  table.assign(GlyphCount, 0);
  for (std::uint32_t v = 1; v < GlyphCount; ++v) {
    std::uint32_t red = v <= 180 ? v : 180;
    table[v] = red << 24 | v;
  }
  WriteLine("[uFont] GenerateGLColorTable: Generated " + std::to_string(GlyphCount) + " colors");
}

// A line height of 20 needs 16 * 21 = 336 texels, so the side becomes 512.
std::int64_t ComputeAtlasSide(std::int64_t lineHeight) {
  std::int64_t needed = 16 * (lineHeight + 1);
  std::int64_t side = 1;
  while (side < needed) side *= 2;
  return side;
}

TAtlasPen PlaceGlyph(TAtlasPen& pen, std::int64_t width, std::int64_t atlasWidth, std::int64_t lineHeight) {
  // The comparison includes equality: in a 64-texel atlas, a 14-wide glyph at X = 50 would end
  // exactly at 64 and so moves to the next row. The bottom edge is not checked here; the caller
  // does that.
  if (pen.X + width >= atlasWidth) {
    pen.X = 0;
    pen.Y += lineHeight + 1;
  }
  TAtlasPen at = pen;
  pen.X += width + 1;
  return at;
}

void CopyGlyphBitmap(const std::uint8_t* buffer, std::int32_t pitch, std::int32_t width, std::int32_t rows,
                     const TUInt32DynArray& colours, std::uint8_t* data, std::int64_t atlasWidth,
                     std::int64_t x, std::int64_t y) {
  if (width <= 0 || rows <= 0) return;
  // With pitch -8 and 3 rows the top row starts at buffer + 16, and each further row steps 8 bytes
  // back.
  const std::uint8_t* top = pitch < 0 ? buffer - std::ptrdiff_t(rows - 1) * pitch : buffer;
  for (std::int32_t r = 0; r < rows; ++r) {
    const std::uint8_t* source = top + std::ptrdiff_t(r) * pitch;
    std::uint8_t* texel = data + ((y + r) * atlasWidth + x) * 4;
    for (std::int32_t column = 0; column < width; ++column, texel += 4) {
      std::uint32_t colour = colours[source[column]];
      // Storing single bytes fixes the order as red, green, blue, alpha whatever the machine's
      // byte order.
      texel[0] = std::uint8_t(colour >> 24);
      texel[1] = std::uint8_t(colour >> 16);
      texel[2] = std::uint8_t(colour >> 8);
      texel[3] = std::uint8_t(colour);
    }
  }
}

TTextureAtlas GenerateTextureAtlasBMP(TResource& font, std::int32_t size) {
  LogAtlas("Generating Font Atlas");

  TFontSource source;
  const std::string path = ExecutableDirectory() + "/" + TemporaryFontName;
  LogAtlas("Creating temporary font file: " + path);
  source.File = CreateTemporaryFile(path, font.Stream.Content());
  if (!ReadFontBytes(source, font.Stream.Size())) FailFont(source, "the temporary font file cannot be read back");

  if (FT_Init_FreeType(&source.Library) != 0) {
    // Keeps ReleaseFontSource from shutting down a library that never started.
    source.Library = nullptr;
    FailFont(source, "FreeType cannot be started");
  }
  if (FT_New_Memory_Face(source.Library, source.Bytes.data(), FT_Long(source.Bytes.size()), 0, &source.Face) != 0)
    FailFont(source, "the font cannot be opened");
  // The size is in 1/64 points, and width 0 means the same as the height. Size 12 at 96 dpi gives
  // 12 * 96 / 72 = 16 pixels per em.
  if (FT_Set_Char_Size(source.Face, 0, FT_F26Dot6(size) * 64, Resolution, Resolution) != 0)
    FailFont(source, "the font cannot be set to size " + std::to_string(size));

  // FreeType's metrics are in 1/64 pixels; the shift drops the fraction.
  std::int64_t lineHeight = source.Face->size->metrics.height >> 6;
  std::int64_t side = ComputeAtlasSide(lineHeight);
  LogAtlas("Atlas-Texture dimensions: " + std::to_string(side) + "x" + std::to_string(side));
  GLint maxSide = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
  // Checked before the pixel buffer of side * side * 4 bytes is allocated.
  if (side > maxSide)
    FailFont(source, "the atlas side " + std::to_string(side) + " is larger than GL_MAX_TEXTURE_SIZE " +
                         std::to_string(maxSide));

  TTextureAtlas atlas;
  atlas.Width = std::int32_t(side);
  atlas.Height = std::int32_t(side);
  // Fresh zeroed pages: only the texels of glyphs are ever touched.
  TUInt8DynArray data(std::size_t(side) * std::size_t(side) * 4);
  auto glyphs = std::make_shared<std::vector<TGlyphInfo>>(GlyphCount);
  LogAtlas("Rendering Bitmap");

  TUInt32DynArray colours;
  GenerateGLColorTable(colours);

  TAtlasPen pen;
  // The rows below the lowest glyph stay zero.
  std::int64_t filledRows = 0;
  FT_Bitmap converted;
  FT_Bitmap_Init(&converted);
  for (int code = 0; code < GlyphCount; ++code) {
    // A character that cannot be loaded keeps its empty entry, and the pen stays.
    if (FT_Load_Char(source.Face, FT_ULong(code), GlyphLoadFlags) != 0) continue;
    // A code the font does not map still gets here, since FT_Load_Char then loads glyph 0, the
    // missing-glyph shape.
    FT_GlyphSlot slot = source.Face->glyph;
    const FT_Bitmap* bitmap = CoverageBitmap(source.Library, slot->bitmap, converted);
    if (bitmap == nullptr) continue;
    std::int64_t width = bitmap->width;
    std::int64_t rows = bitmap->rows;

    TAtlasPen at = PlaceGlyph(pen, width, side, lineHeight);
    // Must come before the copy, which does no bounds checking of its own.
    if (at.X + width > side || at.Y + rows > side)
      FailFont(source, "the glyph of code " + std::to_string(code) + " does not fit the atlas");
    CopyGlyphBitmap(bitmap->buffer, bitmap->pitch, std::int32_t(width), std::int32_t(rows), colours,
                    data.MutableData(), side, at.X, at.Y);
    filledRows = std::max(filledRows, at.Y + rows);

    TGlyphInfo& glyph = (*glyphs)[std::size_t(code)];
    // Texture coordinates are fractions of the side: a 16-wide glyph at X = 128 in a 512 atlas
    // spans 0.25 to 0.28125.
    glyph.TexLeft = double(at.X) / double(side);
    glyph.TexTop = double(at.Y) / double(side);
    glyph.TexRight = double(at.X + width) / double(side);
    glyph.TexBottom = double(at.Y + rows) / double(side);
    glyph.Width = std::int32_t(width);
    glyph.Height = std::int32_t(rows);
    glyph.BearingX = slot->bitmap_left;
    glyph.BearingY = slot->bitmap_top;
    glyph.Advance = std::int32_t(slot->advance.x >> 6);
  }
  // Needs the library still open, so it has to precede ReleaseFontSource.
  FT_Bitmap_Done(source.Library, &converted);

  ReleaseFontSource(source);

  LogAtlas("Creating GL Texture");
  // The atlas is stored red, green, blue, alpha (GL_RGBA), unlike the pictures.
  atlas.TextureID = std::int32_t(
      UploadTexture(data, atlas.Width, atlas.Height, std::int32_t(filledRows), GL_RGBA, true,
                    "[uFont] GenerateTextureAtlasBMP: uploading the atlas"));

  atlas.Data = data;
  atlas.Glyphs = glyphs;
  return atlas;
}
