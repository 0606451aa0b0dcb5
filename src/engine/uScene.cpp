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
    "the low sun to a song of its own. Code, pictures and music by Tolvane. Every sail, wave "
    "and note comes from our own engine, with OpenGL at the helm and ALSA on the drums. Grüße "
    "to everyone watching, at home or at the party: thank you for sailing with us. Fair winds "
    "and see you next time!";

void ComposeScene(TTolvane& engine) {
  engine.AddRenderer(std::make_shared<TBackgroundRenderer>(0, engine.GetTexture("background")));
  engine.AddRenderer(std::make_shared<TSunRenderer>(0, engine.GetTexture("sun")));
  engine.AddRenderer(std::make_shared<TBoatRenderer>(0, 1000000, engine.GetTexture("boat")));
  engine.AddRenderer(std::make_shared<TWaterRenderer>(0, WaterStartLevel, engine.GetTexture("water")));
  engine.AddRenderer(std::make_shared<TScrollerRenderer>(0, std::string(ScrollText), 1, engine.FontAtlas));
  CurrentScene = 0;
}
