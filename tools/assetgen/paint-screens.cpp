// The text pictures: a start-up screen, a crash screen, the greetings and the
// credits. Every name in them is made up.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "noise.hpp"
#include "pixelfont.hpp"
#include "pictures.hpp"

namespace {

// Paints four text pictures: two screens of 1920 by 1080 and two tall ones of 1920 by 6160. Each
// public function makes its own canvas, covers it with a backdrop and then adds logo, text and
// dividers on top, so the backdrop has to come first. A running y carries the layout down the
// page, and later items are placed relative to it. The helpers share no state; they draw into the
// canvas they are given, and the fixed seeds keep the star fields repeatable.
constexpr int Width = 1920, Height = 1080, TallHeight = 6160;

// The colour is captured by value, so the shader stays valid after the argument is gone.
TShader Flat(TColour c) {
  return [c](double, double) { return c; };
}

// Text whose colour runs from top to bottom of each line, over a soft shadow.
void DrawGlowText(TCanvas& canvas, const std::string& text, int y, int scale, TColour top, TColour bottom) {
  // The gradient spans seven font pixels: at scale 16 that is 112 rows, so text at y 380 reaches
  // its bottom colour at 492.
  int lineHeight = 7 * scale;
  // The shadow goes first so that the letters cover it. Its offset is half a font pixel in whole
  // numbers, so scale 7 shifts it by 3.
  DrawCentredText(canvas, text, Width / 2 + scale / 2, y + scale / 2, scale, Flat(WithAlpha(Rgb(0x05030C), 0.7)));
  DrawCentredText(canvas, text, Width / 2, y, scale,
                  [=](double, double py) { return Mix(top, bottom, Clamp01((py - y) / lineHeight)); });
}

// Text made of coloured pieces, one after the other.
void DrawPieces(TCanvas& canvas, const std::vector<std::pair<std::string, TColour>>& pieces, int x, int y, int scale) {
  for (const auto& [text, colour] : pieces) {
    DrawText(canvas, text, x, y, scale, colour);
    // Each character advances six font pixels. size() counts bytes, so the text must hold one byte
    // per character. At scale 4 the 14 characters of "MEMORY TEST : " move x from 80 to 416.
    x += int(text.size()) * 6 * scale;
  }
}

// A small sun setting into three waves, drawn in font-sized pixels.
void DrawLogo(TCanvas& canvas, int x, int y, int pixel) {
  // The loops below repeat this table's size, 10 rows of 12 characters, so a changed shape needs
  // both changed. A dot leaves the backdrop showing.
  const char* rows[] = {
      "....####....", "..########..", ".##########.", "############", "############",
      "............", "############", "............", ".~~~~..~~~~.", "~~..~~~~..~~",
  };
  for (int row = 0; row < 10; ++row)
    for (int column = 0; column < 12; ++column) {
      char cell = rows[row][column];
      if (cell == '.') continue;
      // Dividing by 6.0 avoids integer division and gives the lowest '#' row, row 6, the full
      // orange.
      TColour c = cell == '~' ? Rgb(0x3C8CE0) : Mix(Rgb(0xFFE070), Rgb(0xFF5A3C), row / 6.0);
      canvas.Paint(x + column * pixel, y + row * pixel, x + (column + 1) * pixel, y + (row + 1) * pixel, Flat(c));
    }
}

// The tall pictures' backdrop: a night gradient with faint stars.
void PaintTallBackdrop(TCanvas& canvas, std::uint32_t seed) {
  canvas.Paint(0, 0, Width, TallHeight, [seed](double x, double y) {
    double t = y / TallHeight;
    // The two ramps meet at t = 0.5, where the first is finished and the second has not begun, so
    // the middle of the picture is pure 0x2A1242.
    TColour c = Mix(Mix(Rgb(0x0E0A2A), Rgb(0x2A1242), SmoothStep(0, 0.5, t)), Rgb(0x0A0E2C), SmoothStep(0.5, 1, t));
    c = Mix(c, Rgb(0x3A1A4A), 0.25 * std::sin(y / 300) * std::sin(x / 500 + y / 900));
    int cx = int(x / 32), cy = int(y / 32);
    // The hash depends only on the cell and the seed, so all pixels of a 32-pixel cell agree on
    // whether it holds a star.
    if (Hash2(cx, cy, seed) < 0.06) {
      // A star sits in the middle of its cell, 16 pixels from the sides, where its glow has long
      // faded to nothing. That is why no neighbouring cell has to be looked at.
      double sx = (cx + 0.5) * 32, sy = (cy + 0.5) * 32;
      double r2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
      // Brightness needs its own seed: the hash tested above is below 0.06 for every star and
      // would leave them all nearly invisible.
      c = Mix(c, Rgb(0xFFF0E0), 0.8 * Hash2(cx, cy, seed + 1) * std::exp(-r2 / 1.5));
    }
    return c;
  });
}

// A wavy line across the middle of the picture.
void DrawDivider(TCanvas& canvas, int y, TColour colour) {
  TPath line;
  for (int x = 460; x <= 1460; x += 6) line.push_back({double(x), y + 10 * std::sin((x - 460) / 40.0)});
  canvas.Fill(Stroke(line, 6), colour);
}

}  // namespace

TCanvas PaintBoot() {
  TCanvas canvas(Width, Height);
  canvas.Paint(0, 0, Width, Height, [](double x, double y) {
    // The corners lie about 1101 pixels from the centre, so r reaches about 1 there and the colour
    // falls to a fifth.
    double r = std::hypot(x - Width / 2.0, y - Height / 2.0) / 1100;
    return Scaled(Rgb(0x101418), 1 - r * 0.8);
  });
  const TColour grey = Rgb(0xB8BCC0), white = Rgb(0xF0F0F0), green = Rgb(0x60D060), amber = Rgb(0xF0B040);
  DrawLogo(canvas, 1560, 60, 20);
  const int scale = 4, left = 80, line = 48;
  int y = 80;
  DrawPieces(canvas, {{"TOLVANE SEAFARING SYSTEMS", white}}, left, y, scale);
  // The argument moves y on before drawing, so y holds the row last drawn. A separate y += line
  // leaves a blank row.
  DrawPieces(canvas, {{"BOOT ROM V1.07  (C) THE TOLVANE CREW", grey}}, left, y += line, scale);
  y += line;
  DrawPieces(canvas, {{"PROCESSOR : DRIFTWOOD 486 AT 33 KNOTS", grey}}, left, y += line, scale);
  DrawPieces(canvas, {{"MEMORY TEST : ", grey}, {"655360 BYTES OK", green}}, left, y += line, scale);
  y += line;
  // Every label is padded to 26 characters, as is the sun's line after the loop, so the results
  // line up at x = 80 + 26 * 24 = 704.
  const char* checks[][2] = {{"DETECTING MASTS ......... ", "5 FOUND"},   {"DETECTING SAILS ......... ", "17 FOUND"},
                             {"CHECKING HULL ........... ", "WATERTIGHT"}, {"CALIBRATING HORIZON ..... ", "OK"},
                             {"LOADING SUNSET.PAL ...... ", "OK"},         {"LOADING SONG.WAV ........ ", "OK"},
                             {"TUNING THE WAVES ........ ", "OK"}};
  for (const auto& check : checks) DrawPieces(canvas, {{check[0], grey}, {check[1], green}}, left, y += line, scale);
  DrawPieces(canvas, {{"WARMING UP THE SUN ...... ", grey}, {"98%", amber}}, left, y += line, scale);
  y += line;
  DrawPieces(canvas, {{"STARTING VOYAGE FROM DRIVE A:", grey}}, left, y += line, scale);
  DrawPieces(canvas, {{"A:\\> TOLVANE", white}}, left, y += line + line / 2, scale);
  // The cursor is a bar on the font's bottom row, just after the prompt. The 12 is the prompt's
  // length and must change with it: 80 + 288 + 8 puts the bar at x 376.
  canvas.Paint(left + 12 * 6 * scale + 8, y + 6 * scale, left + 12 * 6 * scale + 8 + 5 * scale, y + 7 * scale, Flat(white));
  DrawPieces(canvas, {{"PRESS DEL TO ENTER SETUP, ESC TO STAY IN PORT", Rgb(0x70767C)}}, left, Height - 80, 3);
  return canvas;
}

TCanvas PaintBlueScreen() {
  TCanvas canvas(Width, Height);
  canvas.Paint(0, 0, Width, Height, Flat(Rgb(0x0000AA)));
  const TColour white = Rgb(0xFFFFFF), blue = Rgb(0x0000AA);
  const int scale = 5;
  // The title, inverted.
  int titleWidth = TextWidth(" TOLVANE ", scale);
  // The bar is nine font pixels high, leaving one above and one below the seven-row title.
  canvas.Paint(Width / 2 - titleWidth / 2 - 10, 200, Width / 2 + titleWidth / 2 + 10, 200 + 9 * scale, Flat(Rgb(0xAAAAAA)));
  DrawCentredText(canvas, " TOLVANE ", Width / 2, 200 + scale, scale, Flat(blue));
  // Empty strings draw no letters but still advance y, which makes the blank rows.
  const char* lines[] = {"A FATAL EXCEPTION 0E HAS OCCURRED AT 0028:5EA5A11",
                         "IN MODULE RIGGING(05) + 00001A4B. THE CURRENT",
                         "VOYAGE WILL BE TERMINATED.",
                         "",
                         "*  PRESS ANY KEY TO RETURN TO PORT.",
                         "*  PRESS CTRL+ALT+DEL TO ABANDON SHIP. YOU",
                         "   WILL LOSE ANY UNSAVED TREASURE IN ALL",
                         "   HOLDS.",
                         ""};
  int y = 340;
  for (const char* line : lines) {
    DrawText(canvas, line, 260, y, scale, white);
    // Nine rows of 60 pixels take y from 340 to 880, so the closing prompt lands at 920.
    y += 12 * scale;
  }
  DrawCentredText(canvas, "PRESS ANY KEY TO CONTINUE _", Width / 2, y + 40, scale, Flat(white));
  return canvas;
}

TCanvas PaintGreetings() {
  TCanvas canvas(Width, TallHeight);
  PaintTallBackdrop(canvas, 801);
  const std::vector<std::string> names = {
      "THE MARMALADE NAVIGATORS", "KELP FOREST CHOIR",      "SLEEPY LIGHTHOUSE KEEPERS", "BARNACLE BYTE BRIGADE",
      "COMPASS & KETTLE",         "THE DRIFTWOOD ORCHESTRA", "LOW TIDE BUREAU",          "AMBER BUOY SOCIETY",
      "NORTHWIND KNITTING CIRCLE", "SEVEN KETTLES",          "THE HAZELNUT FLEET",       "CORAL VECTOR UNION",
      "PAPER LANTERN PIRATES",    "VELVET KRILL",            "OTTER & OAR",              "THE QUIET HARBOUR CLUB",
      "SALTMOTH COLLECTIVE",      "GULLWING SKETCHBOOK",     "TIDEPOOL TINKERERS",       "MOONLIT MACKEREL",
      "BRASS BAROMETER BAND",     "THE FOGHORN QUARTET",     "STARBOARD SNAILS",         "CAPTAIN CRUMPET & CREW",
      "THE WAVELET WEAVERS",      "LANTERNFISH LOUNGE",      "SEAGLASS SYNDICATE",       "PORTSIDE POETS",
      "THE ROPE KNOT RAMBLERS",   "MIDNIGHT MERINGUE",       "CLOUDBERRY CARTOGRAPHERS", "THE TEAPOT ARMADA",
      "SUNDIAL SOCIETY",          "ANCHOVY ACADEMY",         "HAMMOCK HEROES",           "THE PLANKTON PARADE",
      "DRIZZLE & DUNE",           "TANGERINE TRAWLERS",      "THE SEXTANT SISTERS",      "MUSSEL BEACH MODEMS",
      "HOLLOW REED HARMONY",      "THE GINGER GALLEON",      "PEBBLE PUSHERS",           "WHISTLING WHELKS"};
  // The logo is 12 cells wide, 240 pixels here, so half of that centres it.
  DrawLogo(canvas, Width / 2 - 120, 110, 20);
  DrawGlowText(canvas, "GREETINGS", 380, 16, Rgb(0xFFE08A), Rgb(0xFF6A4A));
  DrawDivider(canvas, 540, Rgb(0xFF9A6A));
  int y = 660;
  // The 44 names take y from 660 to 5852, and the closing line ends near 6028 of 6160. One more
  // name still fits; two would push that line past the bottom.
  for (std::size_t i = 0; i < names.size(); ++i, y += 118) {
    TColour top = i % 2 ? Rgb(0xFFD48A) : Rgb(0xFFC0A0), bottom = i % 2 ? Rgb(0xF0705A) : Rgb(0xD0609A);
    DrawGlowText(canvas, names[i], y, 8, top, bottom);
  }
  DrawDivider(canvas, y + 30, Rgb(0xFF9A6A));
  DrawGlowText(canvas, "AND EVERY SAILOR OUT THERE ~", y + 120, 8, Rgb(0xFFF0C0), Rgb(0xFFA060));
  return canvas;
}

TCanvas PaintCredits() {
  TCanvas canvas(Width, TallHeight);
  PaintTallBackdrop(canvas, 811);
  // Cells of 30 pixels make the logo 360 wide, hence the 180.
  DrawLogo(canvas, Width / 2 - 180, 200, 30);
  DrawGlowText(canvas, "TOLVANE", 580, 24, Rgb(0xFFE08A), Rgb(0xFF6A4A));
  DrawGlowText(canvas, "A SUNSET VOYAGE", 800, 8, Rgb(0xF0E0FF), Rgb(0xB090E0));
  const std::vector<std::pair<std::string, std::vector<std::string>>> roles = {
      {"CODE", {"KVISTFOT", "LINDRAKE"}},
      {"PICTURES", {"SALTMOTH"}},
      {"SHIP DESIGN", {"OLD MAREN"}},
      {"MUSIC", {"TIDEWHISTLE"}},
      {"FONT ATLAS", {"LINDRAKE"}},
      {"SUNSET CONSULTANT", {"A VERY PATIENT GULL"}},
      {"TESTING", {"THE HARBOUR CATS"}},
      {"MADE WITH", {"HANDWRITTEN PIXELS", "AND SINE WAVES"}},
  };
  int y = 1200;
  // A role takes 280 rows plus 110 for each person, so one with two people takes 500. The eight
  // roles and ten entries bring y from 1200 to 4540.
  for (const auto& [role, people] : roles) {
    DrawGlowText(canvas, role, y, 6, Rgb(0xA0C8FF), Rgb(0x6A80E0));
    y += 80;
    for (const std::string& person : people) {
      DrawGlowText(canvas, person, y, 11, Rgb(0xFFE08A), Rgb(0xFF7A4A));
      y += 110;
    }
    DrawDivider(canvas, y + 40, WithAlpha(Rgb(0xFF9A6A), 0.6));
    y += 200;
  }
  // Both closing lines hang from the final y, so they move down by themselves when roles are
  // added; the last now starts at 4960.
  DrawGlowText(canvas, "THANKS FOR WATCHING", y + 200, 12, Rgb(0xFFF0C0), Rgb(0xFFA060));
  DrawGlowText(canvas, "SEE YOU ON THE NEXT TIDE ~", y + 420, 7, Rgb(0xF0E0FF), Rgb(0xB090E0));
  return canvas;
}
