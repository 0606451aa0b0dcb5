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
static const TGlyphInfo& GlyphOf(const TTextureAtlas& atlas, unsigned char byte) {
  static const TGlyphInfo Empty{};
  if (!atlas.Glyphs || byte >= atlas.Glyphs->size()) return Empty;
  return (*atlas.Glyphs)[byte];
}

void TScrollerRenderer::Render(double) {
  if (ScrollerFinished) return;

  double penX = double(FScrollX);
  FScrollX = FScrollX - ScrollStep * FSpeed;

  glPushMatrix();
  glOrtho(0, DesignWidth, 0, DesignHeight, -1, 1);
  glBindTexture(GL_TEXTURE_2D, GLuint(FAtlas.TextureID));

  // Bytes, not characters: a two-byte UTF-8 letter draws as the glyphs of its bytes.
  for (std::size_t i = 0; i < FText.size(); ++i) {
    const TGlyphInfo& glyph = GlyphOf(FAtlas, static_cast<unsigned char>(FText[i]));
    const double x = penX + glyph.BearingX;
    const double y = Baseline - (glyph.Height - glyph.BearingY);
    const double w = glyph.Width;
    const double h = glyph.Height;

    // The frame that finds the last glyph left of the screen is still drawn in full.
    if (i + 1 == FText.size() && x < 0.0) ScrollerFinished = true;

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
