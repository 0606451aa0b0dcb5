// The background layer: the picture "background" stretched over the whole window.
#pragma once

#include <cstdint>

#include "display/uGLX.hpp"
#include "scene/uShared.hpp"

// Draws one quad that shows the whole bound texture, its lower left corner at
// (left, bottom): the vertices lower left, lower right, upper right, upper left at
// z = 0, each after its texture coordinate. The picture layers all draw so.
void DrawPictureQuad(double left, double bottom, double right, double top);

class TBackgroundRenderer : public IRenderer {
 public:
  TBackgroundRenderer(std::int32_t AScene, TTexture ATexture);

  void Render(double Time) override;
  double MapTime(double Time) override;
  std::int32_t GetScene() override;

 private:
  TTexture FTexture;
  std::int32_t FScene;
};
