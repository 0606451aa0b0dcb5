// The fixed scene: five layers stacked from back to front, all in scene 0.
#pragma once

#include <string_view>

#include "engine/uTolvane.hpp"

// The line the scroller carries across the bottom of the picture (UTF-8; the scroller
// draws each letter up to U+00FF with its own glyph).
extern const std::string_view ScrollText;

// Fetches the pictures, creates the five layers, adds them in drawing order and sets
// the current scene to 0.
void ComposeScene(TTolvane& engine);
