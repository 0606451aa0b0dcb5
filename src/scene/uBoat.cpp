#include "scene/uBoat.hpp"

#include <GL/gl.h>

#include <cmath>
#include <utility>

#include "scene/uPicture.hpp"

TBoatRenderer::TBoatRenderer(std::int32_t AScene, std::int64_t ALimit, TTexture ATexture)
    : FTexture(std::move(ATexture)), FPosX(-2500), FSpeed(1.0), FScene(AScene), FCount(0), FLimit(ALimit) {}

void TBoatRenderer::Render(double) {
  // The whole quad is placed with the position from before this call's step.
  const double x0 = FPosX;
  const double base = DesignHeight + BoatBaseAbove + BoatBobAmplitude * std::sin(x0 / BoatBobDivisor);
  FPosX = FPosX + BoatStep * FSpeed;

  if (FCount == FLimit) {
    // The layers after this one compare against the new scene already in this frame.
    CurrentScene = CurrentScene + 1;
    return;
  }

  const double width = FTexture.Width;
  const double height = FTexture.Height;
  const double w = width / BoatShrinkX;
  const double h = height / BoatShrinkY;
  const double left = x0;
  const double right = x0 + w;
  // The full texture height comes off the base, not the drawn one.
  const double bottom = base - height;
  const double top = bottom + h;
  const double rock = (std::sin(double(MonotonicMilliseconds()) / 200.0) + 1.0) * 1.0;

  glPushMatrix();
  glOrtho(0, DesignWidth, 0, DesignHeight, -1, 1);
  glBindTexture(GL_TEXTURE_2D, FTexture.TextureID);

  // The boat rocks about a point half its drawn height above its upper edge, so the
  // hull swings out to the right as the angle grows.
  const double pivotX = left + w * 0.5;
  const double pivotY = top + h * 0.5;
  glTranslatef(float(pivotX), float(pivotY), 0);
  glRotatef(float(rock), 0, 0, 1);
  glScalef(1, 1, 0);
  glTranslatef(float(-pivotX), float(-pivotY), 0);

  DrawPictureQuad(left, bottom, right, top);

  glPopMatrix();
}

double TBoatRenderer::MapTime(double Time) { return Time; }

std::int32_t TBoatRenderer::GetScene() { return FScene; }
