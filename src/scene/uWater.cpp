#include "uWater.hpp"

#include <GL/gl.h>

#include <cmath>
#include <utility>

TWaterRenderer::TWaterRenderer(std::int32_t AScene, double ALevel, TTexture ATexture)
    : FTexture(std::move(ATexture)), FLevel(ALevel), FScene(AScene) {}

void TWaterRenderer::Render(double) {
  glBindTexture(GL_TEXTURE_2D, FTexture.TextureID);

  // One step per drawn frame: the sway's amplitude follows the frame rate.
  const double T = double(MonotonicMilliseconds()) / 1000.0;
  FLevel = FLevel + std::sin(T) * 1.5 / 500.0;

  const double top = 3 + FLevel;
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex3f(-1, -1, 0);
  glTexCoord2f(1, 0);
  glVertex3f(1, -1, 0);
  glTexCoord2f(1, 1);
  glVertex3f(1, float(top), 0);
  glTexCoord2f(0, 1);
  glVertex3f(-1, float(top), 0);
  glEnd();
}

double TWaterRenderer::MapTime(double Time) { return Time; }

std::int32_t TWaterRenderer::GetScene() { return FScene; }
