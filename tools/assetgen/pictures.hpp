// The painters of the pictures. Each returns a canvas of its resource's size.
#pragma once

#include "canvas.hpp"
#include "scene/uPlacement.hpp"

// Where the program puts the layers (scene/uPlacement.hpp), so that the pictures
// fit each other:
// - the water quad spans the window's height from its bottom up to 1.5 window
//   heights above it at rest, so a picture row at fraction f from the bottom is
//   shown at 1080 * 1.25 * f design pixels. The top edge sways by up to 0.1875
//   window half-heights (the step over a frame's 0.016 s) about a middle that the
//   clock's phase moves as far again, at 62.5 frames a second, so that scale runs
//   from 1.0625 to 1.4375 per row;
// - the boat quad is drawn at half size with its lower edge at 369 design pixels.
// The water's surface sits at WaterSurface of its picture's height, 499.5 design
// pixels above the bottom at rest, 261 boat pixels above the boat picture's lower
// edge, where the boat's painted waterline is drawn.
constexpr double WaterSurface = 0.37;
constexpr double WaterRestTop = WaterTopAbove + WaterStartLevel;
constexpr double WaterDesignScale = DesignHeight * (WaterRestTop + 1) / 2;
constexpr double WaterHighestScale = DesignHeight * (WaterRestTop + 2 * WaterSwayStep / 0.016 + 1) / 2;
constexpr int BoatPictureHeight = 1111;
constexpr double BoatBottomDesign = DesignHeight + BoatBaseAbove - BoatPictureHeight;
constexpr double BoatWaterline = (WaterSurface * WaterDesignScale - BoatBottomDesign) * 2;
// The background's horizon, in rows from the top: just above the water's edge
// at its highest (505.6 for the surface, its small crests rising 17 more), so
// that the golden band and the islands are seen over the whole swing.
constexpr double HorizonRow = 1080 - WaterSurface * WaterHighestScale - 26;
// The sun disc's centre, as a share of the sun picture's height from its bottom, and
// where the sun layer shows it on the background, in its pixels from the top left.
constexpr double SunDiscHeight = 0.6;
constexpr double SunCentreColumn() { return SunShownX(0.5); }
constexpr double SunCentreRow() { return DesignHeight - SunShownY(SunDiscHeight); }
// The scroller's glyphs stand from 40 to 290 design pixels above the bottom;
// the water keeps dark and calm in the rows of its picture that can come behind
// them (for the lowest top edge, 1.0625 design pixels a row).
constexpr double TextBandRows = 290 / 1.0625;
// The glyphs' feet, 40 design pixels above the bottom: for the highest top edge
// (1.4375 design pixels a row) the picture's rows under them.
constexpr double TextFootRows = 40 / 1.4375;

// The dusk sky's plain gradient at a row of the window above the horizon, without
// the sun's glow, the clouds or the haze: what most of the sky behind the ship is.
TColour DuskSkyColour(double row);
// The colour of the open sea at a row of the window below the horizon, without
// its ripples: the background and the water share it so that they meet unseen.
TColour SeaColour(double row);
// The open sea with its long level ripples and the sun's glitter path, at a
// column and row of the window; glitterShare dims the glitter (0: none).
TColour RippledSea(double x, double row, double glitterShare = 1);

// The four pictures the scene draws.
TCanvas PaintBackground();  // 1920 x 1080, dusk sky over a calm sea
TCanvas PaintSun();         // 512 x 512, a warm disc and glow, transparent corners
TCanvas PaintBoat();        // 5855 x 1111, a four-masted barque
TCanvas PaintWater();       // 1920 x 1080, waves below a wavy surface, upper half clear

// The pictures the program carries but does not draw.
TCanvas PaintOldBackground();  // 1920 x 1080, a banded retro sunset
TCanvas PaintOldWater();       // 1920 x 1080, cartoon waves, upper half clear
TCanvas PaintOldBoat();        // 3649 x 203, a strip of a rocking dinghy
TCanvas PaintOldSun();         // 1000 x 1000, a striped retro sun
TCanvas PaintNight();          // 1920 x 1080, moon and stars over the sea
TCanvas PaintScene(const TCanvas& background, const TCanvas& sun, const TCanvas& boat,
                   const TCanvas& water);  // 1920 x 1080, the four put together
TCanvas PaintBoot();        // 1920 x 1080, a start-up screen
TCanvas PaintBlueScreen();  // 1920 x 1080, a crash screen
TCanvas PaintGreetings();   // 1920 x 6160, the list of greetings
TCanvas PaintCredits();     // 1920 x 6160, who made what
TCanvas PaintSpark(int frame);  // 8 x 8, one of eight twinkle frames
TCanvas PaintPlanks();      // 300 x 300, wooden boards
TCanvas PaintStick();       // 16 x 16
TCanvas PaintPorkchop();    // 16 x 16
