// The background layer: the picture "background" stretched over the whole window.
#pragma once

#include <cstdint>

#include "display/uGLX.hpp"
#include "scene/uShared.hpp"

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
