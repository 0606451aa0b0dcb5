#include "scene/uSun.hpp"

#include <GL/gl.h>

#include <cmath>
#include <utility>

#include "scene/uPicture.hpp"

TSunRenderer::TSunRenderer(std::int32_t AScene, TTexture ATexture)
    : FTexture(std::move(ATexture)), FScene(AScene) {}

void TSunRenderer::Render(double) {
  const double bob = SunBobAmplitude * std::sin(double(MonotonicMilliseconds()) / SunBobPeriod) + SunBobMiddle;

  glPushMatrix();
  glOrtho(0, DesignWidth, 0, DesignHeight, -1, 1);
  glBindTexture(GL_TEXTURE_2D, FTexture.TextureID);
  glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GLfloat(GL_MODULATE));
  // Modulating with black keeps only the texels' alpha: the silhouette.
  glColor3f(0, 0, 0);

  const double left = SunLeft;
  const double base = SunBottom - bob;
  // A second reading: the swing runs on its own period.
  const double swing = SunSwingDegrees * std::sin(double(MonotonicMilliseconds()) / SunSwingPeriod);

  // Both quads turn and stretch about a point on the silhouette's lower edge, a
  // quarter of the way in from its left edge.
  const double pivotX = left + SunSpan * SunPivotShare;
  const double pivotY = base;
  glTranslatef(float(pivotX), float(pivotY), 0);
  glRotatef(float(swing), 0, 0, 1);
  glScalef(float(SunScaleX), float(SunScaleY), 0);
  glTranslatef(float(-pivotX), float(-pivotY), 0);

  DrawPictureQuad(left, base, DesignWidth, DesignHeight - bob);

  glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GLfloat(GL_MODULATE));
  glColor4f(1, 1, 1, 1);
  DrawPictureQuad(left, SunBottom, DesignWidth, DesignHeight);

  glPopMatrix();
}

double TSunRenderer::MapTime(double Time) { return Time; }

std::int32_t TSunRenderer::GetScene() { return FScene; }
