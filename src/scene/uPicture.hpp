// The quad every picture layer draws its texture with.
#pragma once

// Draws one quad that shows the whole bound texture, its lower left corner at
// (left, bottom): the vertices lower left, lower right, upper right, upper left at
// z = 0, each after its texture coordinate. The background, sun, boat and water layers
// all draw so.
void DrawPictureQuad(double left, double bottom, double right, double top);
