// A small 5 x 7 pixel font of our own for the text in the pictures. Lower-case
// letters are drawn as capitals; '~' is a heart.
#pragma once

#include <string>

#include "canvas.hpp"

// Width in pixels of text drawn at the given scale (one font pixel = scale pixels).
int TextWidth(const std::string& text, int scale);
// Draws text with its top-left corner at (x, y).
void DrawText(TCanvas& canvas, const std::string& text, int x, int y, int scale, const TShader& colour);
void DrawText(TCanvas& canvas, const std::string& text, int x, int y, int scale, TColour colour);
// Draws text centred on x.
void DrawCentredText(TCanvas& canvas, const std::string& text, int centreX, int y, int scale, const TShader& colour);
