// The sun layer: a black silhouette of the picture "sun" and the picture itself, both
// swinging about a pivot that bobs up and down with the monotonic clock.
#pragma once

#include <cstdint>

#include "display/uGLX.hpp"
#include "scene/uPlacement.hpp"
#include "scene/uShared.hpp"

class TSunRenderer : public IRenderer {
 public:
  TSunRenderer(std::int32_t AScene, TTexture ATexture);

  // Leaves the current colour opaque white and the texture environment in modulation
  // mode, which the layers after it draw with.
  void Render(double Time) override;
  double MapTime(double Time) override;
  std::int32_t GetScene() override;

 private:
  TTexture FTexture;
  std::int32_t FScene;
};
