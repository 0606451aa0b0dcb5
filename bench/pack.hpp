// The pack: the pixel bytes of every texture the program uploads, exactly as it uploads
// them, in one file that the floor programs map. tolvane-bench-pack writes it from the
// program's own bundle and font atlas; the floors read it without any work of their own.
//
// Layout: TPackHeader, then TPackTexture[TextureCount], then the atlas's 256 glyph
// records (TPackGlyph), then the scroll text; every texture's bytes start at a multiple
// of the page size. The file is only ever read on the machine that wrote it, so the
// numbers are in the machine's own order.
#pragma once

#include <cstdint>

inline constexpr char PackMagic[8] = {'T', 'L', 'V', 'P', 'A', 'C', 'K', '1'};
inline constexpr std::uint64_t PackAlignment = 4096;

struct TPackHeader {
  char Magic[8];
  std::uint32_t TextureCount;
  std::uint32_t GlyphCount;
  std::uint64_t GlyphOffset;
  std::uint64_t TextOffset;
  std::uint64_t TextLength;
};

// One texture in upload order: the atlas first, then the pictures in bundle order.
struct TPackTexture {
  char Name[48];
  std::int32_t Width;
  std::int32_t Height;
  std::uint32_t Format;  // GL_RGBA for the atlas, GL_BGRA for the pictures
  std::uint32_t Reserved;
  std::uint64_t Offset;  // from the start of the file
  std::uint64_t Size;
};

// What the scroller takes from a glyph record, in the precision it draws with.
struct TPackGlyph {
  float TexLeft, TexRight, TexTop, TexBottom;
  std::int32_t Width, Height, BearingX, BearingY, Advance;
};
