#include "engine/uScene.hpp"

#include <memory>

#include "scene/uBackground.hpp"
#include "scene/uBoat.hpp"
#include "scene/uPlacement.hpp"
#include "scene/uScroller.hpp"
#include "scene/uSun.hpp"
#include "scene/uWater.hpp"

const std::string_view ScrollText =
    "Welcome aboard! Tolvane presents a short voyage at dusk: a four-masted barque sails past "
    "the setting sun to a song of its own. Code, pictures and music by Tolvane. Built with "
    "C++20, OpenGL and ALSA. Grüße to everyone watching, at home or at the party: thank you "
    "for sailing with us. The sun sinks, the wind holds and the sea runs on. Fair winds "
    "and see you in the next harbour!";

void ComposeScene(TTolvane& engine) {
  engine.AddRenderer(std::make_shared<TBackgroundRenderer>(0, engine.GetTexture("background")));
  engine.AddRenderer(std::make_shared<TSunRenderer>(0, engine.GetTexture("sun")));
  engine.AddRenderer(std::make_shared<TBoatRenderer>(0, 1000000, engine.GetTexture("boat")));
  engine.AddRenderer(std::make_shared<TWaterRenderer>(0, WaterStartLevel, engine.GetTexture("water")));
  engine.AddRenderer(std::make_shared<TScrollerRenderer>(0, std::string(ScrollText), 1, engine.FontAtlas));
  CurrentScene = 0;
}
