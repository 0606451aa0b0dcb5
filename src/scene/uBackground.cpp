#include "scene/uBackground.hpp"

#include <GL/gl.h>

#include <utility>

TBackgroundRenderer::TBackgroundRenderer(std::int32_t AScene, TTexture ATexture)
    : FTexture(std::move(ATexture)), FScene(AScene) {}

void DrawPictureQuad(double left, double bottom, double right, double top) {
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex3f(float(left), float(bottom), 0);
  glTexCoord2f(1, 0);
  glVertex3f(float(right), float(bottom), 0);
  glTexCoord2f(1, 1);
  glVertex3f(float(right), float(top), 0);
  glTexCoord2f(0, 1);
  glVertex3f(float(left), float(top), 0);
  glEnd();
}

// The same quad every frame, in normalized device coordinates: the picture covers the
// window whatever its size.
void TBackgroundRenderer::Render(double) {
  glBindTexture(GL_TEXTURE_2D, FTexture.TextureID);
  DrawPictureQuad(-1, -1, 1, 1);
}

double TBackgroundRenderer::MapTime(double Time) { return Time; }

std::int32_t TBackgroundRenderer::GetScene() { return FScene; }
