// The water layer: the picture "water" from the window's lower border up to a top
// edge above the window that sways with the monotonic clock.
#pragma once

#include <cstdint>

#include "display/uGLX.hpp"
#include "scene/uShared.hpp"

class TWaterRenderer : public IRenderer {
 public:
  // The quad's top edge starts at y = WaterTopAbove (3) + ALevel in normalized device
  // coordinates.
  TWaterRenderer(std::int32_t AScene, double ALevel, TTexture ATexture);

  void Render(double Time) override;
  double MapTime(double Time) override;
  std::int32_t GetScene() override;

  double GetLevel() const { return FLevel; }

 private:
  TTexture FTexture;
  double FLevel;
  std::int32_t FScene;
};
