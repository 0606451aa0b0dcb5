#include "engine/uScene.hpp"

#include <memory>

#include "scene/uBackground.hpp"
#include "scene/uBoat.hpp"
#include "scene/uPlacement.hpp"
#include "scene/uScroller.hpp"
#include "scene/uSun.hpp"
#include "scene/uWater.hpp"

// The words follow the picture: at about five and a half letters a second, the
// sentence on the sun crosses the middle of the screen while the ship sails in
// front of it (40-48 s), and the credits for the tools come after the ship has gone.
const std::string_view ScrollText =
    "Welcome aboard! Tolvane presents a short voyage at dusk to a song of its own. Code, "
    "pictures and music by Tolvane: every sail, wave and note is our own work. Grüße to "
    "everyone watching! And now our four-masted barque sails across the setting sun, gulls "
    "gliding in her wake. Thank you for sailing with us. OpenGL at the helm, ALSA on the "
    "drums. Fair winds and see you next time!";

void ComposeScene(TTolvane& engine) {
  engine.AddRenderer(std::make_shared<TBackgroundRenderer>(0, engine.GetTexture("background")));
  engine.AddRenderer(std::make_shared<TSunRenderer>(0, engine.GetTexture("sun")));
  engine.AddRenderer(std::make_shared<TBoatRenderer>(0, 1000000, engine.GetTexture("boat")));
  engine.AddRenderer(std::make_shared<TWaterRenderer>(0, WaterStartLevel, engine.GetTexture("water")));
  engine.AddRenderer(std::make_shared<TScrollerRenderer>(0, std::string(ScrollText), 1, engine.FontAtlas));
  CurrentScene = 0;
}
