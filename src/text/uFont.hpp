// The font atlas: FreeType renders the 256 character codes of the font into one
// texture, with a table that says where each glyph lies and how to place it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../engine/uBundle.hpp"
#include "../scene/uShared.hpp"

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
