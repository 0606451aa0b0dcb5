/*
 * Draws the water quad straight in the current coordinates, with no matrix of its own; each Render
 * adds a sine of the clock to FLevel, so the level is a running sum that carries over between
 * frames.
 */
#include "scene/uWater.hpp"

#include <GL/gl.h>

#include <cmath>
#include <utility>

#include "scene/uPicture.hpp"
#include "scene/uPlacement.hpp"

TWaterRenderer::TWaterRenderer(std::int32_t AScene, double ALevel, TTexture ATexture)
    : FTexture(std::move(ATexture)), FLevel(ALevel), FScene(AScene) {}

void TWaterRenderer::Render(double) {
  glBindTexture(GL_TEXTURE_2D, FTexture.TextureID);

  // One step per drawn frame: the sway's amplitude follows the frame rate.
  const double T = double(MonotonicMilliseconds()) / 1000.0;
  FLevel = FLevel + std::sin(T) * WaterSwayStep;

  DrawPictureQuad(-1, -1, 1, WaterTopAbove + FLevel);
}

double TWaterRenderer::MapTime(double Time) { return Time; }

std::int32_t TWaterRenderer::GetScene() { return FScene; }
