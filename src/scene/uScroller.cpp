#include "scene/uScroller.hpp"

#include <GL/gl.h>

#include <cmath>
#include <utility>

bool ScrollerFinished = false;

// The text's baseline, in design units above the bottom edge.
static constexpr double Baseline = 100.0;

TScrollerRenderer::TScrollerRenderer(std::int32_t AScene, std::string AText, std::int64_t ASpeed,
                                     TTextureAtlas AAtlas)
    : FAtlas(std::move(AAtlas)),
      // Twice the design height: the text starts 240 units beyond the right edge.
      FScrollX(std::llround(2 * DesignHeight)),
      FScene(AScene),
      FText(std::move(AText)),
      FSpeed(ASpeed) {}

// An atlas made without a font has no glyph table: every byte then draws as an empty
// glyph (a quad of no area that does not move the pen), on purpose, rather than
// reading glyphs that are not there; the show goes on without its text.
// A code point beyond the atlas's 256 entries draws as that empty glyph as well.
static const TGlyphInfo& GlyphOf(const TTextureAtlas& atlas, std::uint32_t code) {
  static const TGlyphInfo Empty{};
  if (!atlas.Glyphs || code >= atlas.Glyphs->size()) return Empty;
  return (*atlas.Glyphs)[code];
}

// The code point of the UTF-8 sequence at `at`, and how many bytes it takes. A byte
// that does not start a well-formed sequence (a stray continuation, a cut-off or
// overlong sequence, a surrogate, beyond U+10FFFF) stands for itself: it is drawn
// as the atlas's glyph of that byte, one byte at a time.
static std::uint32_t DecodeAt(const std::string& text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::uint32_t lead = byte(at);
  length = 1;
  std::size_t count = 0;
  std::uint32_t code = 0, lowest = 0;
  if (lead >= 0xC0 && lead < 0xE0) {
    count = 1, code = lead & 0x1F, lowest = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    count = 2, code = lead & 0x0F, lowest = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    count = 3, code = lead & 0x07, lowest = 0x10000;
  } else {
    return lead;
  }
  if (at + count >= text.size()) return lead;
  for (std::size_t i = 1; i <= count; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return lead;
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return lead;
  length = count + 1;
  return code;
}

void TScrollerRenderer::Render(double) {
  if (ScrollerFinished) return;

  double penX = double(FScrollX);
  FScrollX = FScrollX - ScrollStep * FSpeed;

  glPushMatrix();
  glOrtho(0, DesignWidth, 0, DesignHeight, -1, 1);
  glBindTexture(GL_TEXTURE_2D, GLuint(FAtlas.TextureID));

  // Letters, not bytes: the text is UTF-8, and the atlas holds the glyphs of the codes
  // up to 255 (Latin-1), so a two-byte letter such as "\xC3\xA4" draws as glyph 0xE4.
  std::size_t length = 0;
  for (std::size_t i = 0; i < FText.size(); i += length) {
    const TGlyphInfo& glyph = GlyphOf(FAtlas, DecodeAt(FText, i, length));
    const double x = penX + glyph.BearingX;
    const double y = Baseline - (glyph.Height - glyph.BearingY);
    const double w = glyph.Width;
    const double h = glyph.Height;

    // The frame that finds the last glyph left of the screen is still drawn in full.
    if (i + length == FText.size() && x < 0.0) ScrollerFinished = true;

    glBegin(GL_QUADS);
    glTexCoord2f(float(glyph.TexLeft), float(glyph.TexBottom));
    glVertex2f(float(x), float(y));
    glTexCoord2f(float(glyph.TexRight), float(glyph.TexBottom));
    glVertex2f(float(x + w), float(y));
    glTexCoord2f(float(glyph.TexRight), float(glyph.TexTop));
    glVertex2f(float(x + w), float(y + h));
    glTexCoord2f(float(glyph.TexLeft), float(glyph.TexTop));
    glVertex2f(float(x), float(y + h));
    glEnd();

    penX = penX + glyph.Advance;
  }

  glPopMatrix();
}

double TScrollerRenderer::MapTime(double Time) { return Time; }

std::int32_t TScrollerRenderer::GetScene() { return FScene; }
