#include "uBackground.hpp"

#include <GL/gl.h>

#include <utility>

TBackgroundRenderer::TBackgroundRenderer(std::int32_t AScene, TTexture ATexture)
    : FTexture(std::move(ATexture)), FScene(AScene) {}

// The same quad every frame, in normalized device coordinates: the picture covers the
// window whatever its size.
void TBackgroundRenderer::Render(double) {
  glBindTexture(GL_TEXTURE_2D, FTexture.TextureID);
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex3f(-1, -1, 0);
  glTexCoord2f(1, 0);
  glVertex3f(1, -1, 0);
  glTexCoord2f(1, 1);
  glVertex3f(1, 1, 0);
  glTexCoord2f(0, 1);
  glVertex3f(-1, 1, 0);
  glEnd();
}

double TBackgroundRenderer::MapTime(double Time) { return Time; }

std::int32_t TBackgroundRenderer::GetScene() { return FScene; }
