#include "scene/uBackground.hpp"

#include <GL/gl.h>

#include <utility>

#include "scene/uPicture.hpp"

TBackgroundRenderer::TBackgroundRenderer(std::int32_t AScene, TTexture ATexture)
    : FTexture(std::move(ATexture)), FScene(AScene) {}

// The same quad every frame, in normalized device coordinates: the picture covers the
// window whatever its size.
void TBackgroundRenderer::Render(double) {
  glBindTexture(GL_TEXTURE_2D, FTexture.TextureID);
  DrawPictureQuad(-1, -1, 1, 1);
}

double TBackgroundRenderer::MapTime(double Time) { return Time; }

std::int32_t TBackgroundRenderer::GetScene() { return FScene; }
