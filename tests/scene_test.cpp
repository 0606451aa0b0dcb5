// The scene composition: five layers in drawing order, and the scroll text.
#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "engine/uScene.hpp"
#include "scene/uBackground.hpp"
#include "scene/uBoat.hpp"
#include "scene/uScroller.hpp"
#include "scene/uSun.hpp"
#include "scene/uWater.hpp"

namespace {

TEST(ScrollText, Is379BytesOfPrintableASCIIWithTwoTwoByteLetters) {
  EXPECT_EQ(ScrollText.size(), 379u);
  int twoByteLetters = 0;
  for (std::size_t i = 0; i < ScrollText.size(); ++i) {
    auto c = static_cast<unsigned char>(ScrollText[i]);
    if (c >= 0x20 && c < 0x7F) continue;
    // A two-byte UTF-8 letter: a lead byte of 0xC3 (Latin-1 letters) and a continuation.
    ASSERT_EQ(c, 0xC3) << "at byte " << i;
    ASSERT_LT(i + 1, ScrollText.size());
    auto next = static_cast<unsigned char>(ScrollText[i + 1]);
    ASSERT_EQ(next & 0xC0, 0x80) << "at byte " << i + 1;
    ++twoByteLetters;
    ++i;
  }
  EXPECT_EQ(twoByteLetters, 2);
  EXPECT_EQ(ScrollText.find('\n'), std::string_view::npos);
}

TEST(Scene, ComposesFiveLayersInDrawingOrderAllInSceneZero) {
  REQUIRE_SERVER("DISPLAY");
  TTolvane engine("null");
  for (const char* name : {"TEX_BACKGROUND", "TEX_SUN", "TEX_BOAT", "TEX_WATER"}) {
    TTexture texture;
    texture.Name = name;
    texture.Width = 100;
    texture.Height = 50;
    engine.RegisterTexture(name, texture);
  }
  CurrentScene = 7;
  ComposeScene(engine);
  EXPECT_EQ(CurrentScene, 0);
  ASSERT_EQ(engine.Renderers->size(), 5u);
  const auto& layers = *engine.Renderers;
  EXPECT_NE(dynamic_cast<TBackgroundRenderer*>(layers[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<TSunRenderer*>(layers[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<TBoatRenderer*>(layers[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<TWaterRenderer*>(layers[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<TScrollerRenderer*>(layers[4].get()), nullptr);
  for (const IRendererRef& layer : layers) {
    EXPECT_EQ(layer->GetScene(), 0);
    EXPECT_EQ(layer.use_count(), 1) << "the engine's list holds the only reference";
  }
}

}  // namespace
