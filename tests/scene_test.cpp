// The scene composition: five layers in drawing order with their arguments, and the
// scroll text.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "TestSupport.hpp"
#include "engine/uScene.hpp"
#include "scene/uBackground.hpp"
#include "scene/uBoat.hpp"
#include "scene/uScroller.hpp"
#include "scene/uSun.hpp"
#include "scene/uWater.hpp"

namespace {

// The two checks fit together: 379 bytes with two letters of two bytes each make 377 characters.
TEST(ScrollText, Is379BytesOfPrintableASCIIWithTwoTwoByteLetters) {
  EXPECT_EQ(ScrollText.size(), 379u);
  int twoByteLetters = 0;
  for (std::size_t i = 0; i < ScrollText.size(); ++i) {
    auto c = static_cast<unsigned char>(ScrollText[i]);
    // Space (0x20) to tilde (0x7E) pass; control characters and 0x7F fall through and must then be
    // the start of a two-byte letter.
    if (c >= 0x20 && c < 0x7F) continue;
    // A two-byte UTF-8 letter: a lead byte of 0xC3 (Latin-1 letters) and a continuation.
    ASSERT_EQ(c, 0xC3) << "at byte " << i;
    ASSERT_LT(i + 1, ScrollText.size());
    auto next = static_cast<unsigned char>(ScrollText[i + 1]);
    // The top two bits of a continuation byte are 10: 0xA4 & 0xC0 gives 0x80, while a plain 'a'
    // (0x61) gives 0x40 and fails.
    ASSERT_EQ(next & 0xC0, 0x80) << "at byte " << i + 1;
    ++twoByteLetters;
    // Steps over the continuation byte, which the next round would otherwise take for a lead byte
    // and refuse.
    ++i;
  }
  EXPECT_EQ(twoByteLetters, 2);
  EXPECT_EQ(ScrollText.find('\n'), std::string_view::npos);
}

// An engine with the four pictures under distinct texture names, registered in another
// order than they are drawn, and a font atlas of 256 glyphs.
void RegisterScenePictures(TTolvane& engine) {
  // The ids rise in drawing order, from 11 for the background to 14 for the water, with the font
  // atlas at 15, so the id a layer binds tells which picture it was given.
  const std::vector<std::pair<const char*, std::uint32_t>> pictures = {
      {"TEX_WATER", 14}, {"TEX_BOAT", 13}, {"TEX_SUN", 12}, {"TEX_BACKGROUND", 11}};
  for (const auto& [name, id] : pictures) {
    TTexture texture;
    texture.Name = name;
    texture.TextureID = id;
    texture.Width = 100;
    texture.Height = 50;
    engine.RegisterTexture(name, texture);
  }
  engine.FontAtlas.TextureID = 15;
  engine.FontAtlas.Width = engine.FontAtlas.Height = 64;
  engine.FontAtlas.Glyphs = std::make_shared<std::vector<TGlyphInfo>>(256);
}

TEST(Scene, ComposesFiveLayersInDrawingOrderAllInSceneZero) {
  REQUIRE_SERVER("DISPLAY");
  TTolvane engine("null");
  RegisterScenePictures(engine);
  // Any value but 0 will do: it shows that ComposeScene sets the scene itself instead of finding
  // it at 0 already.
  CurrentScene = 7;
  ComposeScene(engine);
  EXPECT_EQ(CurrentScene, 0);
  ASSERT_EQ(engine.Renderers->size(), 5u);
  const auto& layers = *engine.Renderers;
  // The cast gives null for a layer of another type, so each line checks both the type and its
  // place in the list.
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

TEST(Scene, EachLayerGetsItsOwnArguments) {
  REQUIRE_SERVER("DISPLAY");
  TTolvane engine("null");
  RegisterScenePictures(engine);
  ComposeScene(engine);
  ASSERT_EQ(engine.Renderers->size(), 5u);
  const auto& layers = *engine.Renderers;
  auto* boat = dynamic_cast<TBoatRenderer*>(layers[2].get());
  auto* water = dynamic_cast<TWaterRenderer*>(layers[3].get());
  auto* scroller = dynamic_cast<TScrollerRenderer*>(layers[4].get());
  // Stops the test here if a cast failed, as the pointers are dereferenced below.
  ASSERT_TRUE(boat && water && scroller);

  EXPECT_EQ(boat->GetLimit(), 1000000);
  EXPECT_EQ(water->GetLevel(), -1.5) << "before the first frame moves it";
  EXPECT_EQ(scroller->GetText(), ScrollText);
  EXPECT_EQ(engine.FontAtlas.Glyphs.use_count(), 2) << "the scroller shares the engine's 256 glyphs";

  // Each layer draws with its own texture: the one it binds.
  const std::uint32_t drawnWith[] = {11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Unbinds first, so that a layer that binds nothing reads back 0 and cannot pass with the
    // texture the layer before it left bound.
    glBindTexture(GL_TEXTURE_2D, 0);
    layers[i]->Render(0);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(std::uint32_t(bound), drawnWith[i]) << "layer " << i;
  }
  EXPECT_EQ(CurrentScene, 0) << "the boat did not reach its limit";
  // The loop above rendered the scroller once, so it stands one step from its start at 2160, at
  // 2150.
  EXPECT_EQ(scroller->GetScrollX(), 2160 - 10) << "speed 1: ten units per frame";
}

}  // namespace
