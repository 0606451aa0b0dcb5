#include "engine/uScene.hpp"

#include <memory>

#include "scene/uBackground.hpp"
#include "scene/uBoat.hpp"
#include "scene/uScroller.hpp"
#include "scene/uSun.hpp"
#include "scene/uWater.hpp"

const std::string_view ScrollText =
    "Greetings, dear viewers, and welcome aboard! The Tolvane crew presents a little voyage "
    "into the sunset: the sun swings low, the old ship sails on and the waves roll by. "
    "Lean back and enjoy the music under a warm evening sky. Greetings to all sailors, "
    "dreamers and night owls who still make things for the joy of it. Schön, "
    "dass ihr da seid - hälsningar! Until the next tide....";

void ComposeScene(TTolvane& engine) {
  engine.AddRenderer(std::make_shared<TBackgroundRenderer>(0, engine.GetTexture("background")));
  engine.AddRenderer(std::make_shared<TSunRenderer>(0, engine.GetTexture("sun")));
  engine.AddRenderer(std::make_shared<TBoatRenderer>(0, 1000000, engine.GetTexture("boat")));
  engine.AddRenderer(std::make_shared<TWaterRenderer>(0, -1.5, engine.GetTexture("water")));
  engine.AddRenderer(std::make_shared<TScrollerRenderer>(0, std::string(ScrollText), 1, engine.FontAtlas));
  CurrentScene = 0;
}
