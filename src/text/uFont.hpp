// The font atlas: FreeType renders the 256 character codes of the font into one
// texture, with a table that says where each glyph lies and how to place it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/uBundle.hpp"
#include "scene/uShared.hpp"

struct TGlyphInfo {
  long double TexLeft = 0;
  long double TexRight = 0;
  long double TexTop = 0;
  long double TexBottom = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t BearingX = 0;
  std::int32_t BearingY = 0;
  std::int32_t Advance = 0;
};
// Shared on copy, like the pixel bytes.
using TGlyphInfoDynArray = std::shared_ptr<const std::vector<TGlyphInfo>>;

struct TTextureAtlas {
  TUInt8DynArray Data;  // Width x Height x 4 bytes, top row first, red-green-blue-alpha
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t TextureID = 0;
  TGlyphInfoDynArray Glyphs;  // 256 entries once generated; null in an empty atlas
};

// Entry v is the packed colour (red << 24 | green << 16 | blue << 8 | alpha) of a
// texel whose glyph coverage is v.
void GenerateGLColorTable(TUInt32DynArray& table);

// Renders the font resource at `size` points into a new atlas texture, which is left
// bound to GL_TEXTURE_2D. Needs a current GL context.
TTextureAtlas GenerateTextureAtlasBMP(TResource& font, std::int32_t size);

// The side of the square atlas: the smallest power of two not below 16 rows of
// lineHeight + 1 texels.
std::int64_t ComputeAtlasSide(std::int64_t lineHeight);

// The packing pen: the column and row where the next glyph may start.
struct TAtlasPen {
  std::int64_t X = 0;
  std::int64_t Y = 0;
};
// Returns where a glyph `width` texels wide goes and moves the pen past it, leaving
// one empty column. A glyph that would reach the right edge starts the next row,
// lineHeight + 1 texels lower.
TAtlasPen PlaceGlyph(TAtlasPen& pen, std::int64_t width, std::int64_t atlasWidth, std::int64_t lineHeight);

// Writes a coverage bitmap laid out as FreeType lays out its 8-bit ones (`rows` rows
// of `width` bytes, `pitch` bytes apart, the bottom row first in memory when `pitch`
// is negative) through the colour table into the RGBA texels of `data`, an atlas
// `atlasWidth` texels wide, with the bitmap's top-left texel at (x, y). The caller
// makes sure the bitmap lies inside the atlas.
void CopyGlyphBitmap(const std::uint8_t* buffer, std::int32_t pitch, std::int32_t width, std::int32_t rows,
                     const TUInt32DynArray& colours, std::uint8_t* data, std::int64_t atlasWidth,
                     std::int64_t x, std::int64_t y);
