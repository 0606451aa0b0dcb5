// The scroller: one line of UTF-8 text, drawn letter by letter from the font atlas,
// moving in from beyond the right edge to the left along the bottom until it has
// passed by.
#pragma once

#include <cstdint>
#include <string>

#include "scene/uShared.hpp"
#include "text/uFont.hpp"

// Design units the text moves per drawn frame, times the speed.
inline constexpr std::int64_t ScrollStep = 10;

// Set once the last letter's glyph has passed the left edge; from then on every scroller
// draws nothing. Nothing in the program resets it.
extern bool ScrollerFinished;

class TScrollerRenderer : public IRenderer {
 public:
  TScrollerRenderer(std::int32_t AScene, std::string AText, std::int64_t ASpeed, TTextureAtlas AAtlas);

  void Render(double Time) override;
  double MapTime(double Time) override;
  std::int32_t GetScene() override;

  std::int64_t GetScrollX() const { return FScrollX; }
  const std::string& GetText() const { return FText; }

 private:
  TTextureAtlas FAtlas;
  std::int64_t FScrollX;
  std::int32_t FScene;
  std::string FText;
  std::int64_t FSpeed;
};
