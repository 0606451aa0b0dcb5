// The boat layer: the picture "boat" at half its size, crossing the design space one
// unit per drawn frame, bobbing with its position and rocking with the monotonic clock.
#pragma once

#include <cstdint>

#include "display/uGLX.hpp"
#include "scene/uPlacement.hpp"
#include "scene/uShared.hpp"

class TBoatRenderer : public IRenderer {
 public:
  // Once the frame count reaches ALimit, the boat raises CurrentScene instead of drawing.
  TBoatRenderer(std::int32_t AScene, std::int64_t ALimit, TTexture ATexture);

  void Render(double Time) override;
  double MapTime(double Time) override;
  std::int32_t GetScene() override;

  double GetPosX() const { return FPosX; }
  std::int64_t GetCount() const { return FCount; }
  std::int64_t GetLimit() const { return FLimit; }

 private:
  TTexture FTexture;
  double FPosX;
  double FSpeed;
  std::int32_t FScene;
  // Nothing advances the count, so the scene advance fires only for a limit of 0; with
  // the presentation's limit the boat stays in its scene for the whole run.
  std::int64_t FCount;
  std::int64_t FLimit;
};
