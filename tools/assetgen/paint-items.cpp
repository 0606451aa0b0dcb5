// The small pictures: twinkling sparks, wooden planks, a stick and a porkchop,
// and the scene put together from the four drawn pictures.
#include <cmath>

#include "noise.hpp"
#include "pictures.hpp"

namespace {

// Pixel art from rows of letters, each letter a colour of the palette, '.' clear.
TCanvas PixelArt(const char* const rows[16], const char* letters, const unsigned* colours) {
  TCanvas canvas(16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      for (int i = 0; letters[i]; ++i)
        if (rows[y][x] == letters[i]) canvas.Set(x, y, Rgb(colours[i]));
  return canvas;
}

}  // namespace

TCanvas PaintSpark(int frame) {
  // Eight frames of one twinkle: a hard four-pointed star whose arms shoot out
  // and draw back, with short diagonal rays at its brightest, turning from
  // white through gold to orange as it fades.
  TCanvas canvas(8, 8);
  const int arm[8] = {1, 2, 3, 3, 3, 2, 1, 1};
  const int ray[8] = {0, 0, 1, 2, 1, 1, 0, 0};
  double life = frame / 7.0;
  double strength = 1 - 0.55 * life * life;
  TColour colour = Mix(Mix(Rgb(0xFFFFF4), Rgb(0xFFD060), SmoothStep(0, 0.5, life)), Rgb(0xFF7A30), SmoothStep(0.5, 1, life));
  // One-pixel arms and rays from the pixel (3, 3), so that the star stays sharp.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      int dx = std::abs(x - 3), dy = std::abs(y - 3);
      double a = 0;
      if (dy == 0 && dx <= arm[frame]) a = 1 - 0.7 * dx / (arm[frame] + 1.0);
      if (dx == 0 && dy <= arm[frame]) a = std::max(a, 1 - 0.7 * dy / (arm[frame] + 1.0));
      if (dx == dy && dx > 0 && dx <= ray[frame]) a = 0.75 - 0.3 * dx / (ray[frame] + 1.0);
      if (a <= 0) continue;
      TColour c = Mix(colour, Rgb(0xFFFFFF), dx + dy == 0 ? 0.7 * (1 - life) : 0);
      canvas.Set(x, y, WithAlpha(c, a * strength));
    }
  return canvas;
}

TCanvas PaintPlanks() {
  // Four boards, each one plank with a single butt joint; the picture tiles both
  // ways: every board's colour wraps around its joint, and the grain is blended
  // with itself one tile to the left so that its two edges meet.
  const int size = 300, board = 75;
  TCanvas canvas(size, size);
  auto grainAt = [](double x, double y, int b) { return Fbm(x / 110 + b * 3.1, y / 3.2, 5, 702 + b); };
  canvas.Paint(0, 0, size, size, [&](double x, double y) {
    int b = int(y) / board;
    double seam = std::fmod(137.0 * b + 60, size);
    double local = y - b * board;
    TColour base = Mix(Rgb(0xA8743E), Rgb(0x8A5A30), Hash2(b, 0, 701));
    double t = x / size;
    double grain = grainAt(x, y, b) * (1 - t) + grainAt(x - size, y, b) * t;
    double rings = std::sin(y * 0.8 + grain * 14 + std::sin(2 * M_PI * x / size) * 1.5);
    TColour wood = Scaled(base, 0.82 + 0.3 * grain);
    if (rings > 0.86) wood = Scaled(wood, 0.85);
    if (local < 3) wood = Rgb(0x3A2414);                              // gap between boards
    if (local > board - 2) wood = Scaled(wood, 0.8);                  // lower edge in shadow
    if (std::abs(x - seam) < 1.5) wood = Rgb(0x3A2414);               // board joint
    for (double nail : {seam - 10.0, seam + 10.0}) {                  // nails beside the joint
      double d = std::hypot(x - nail, local - board / 2.0 + 18 * (nail < seam ? 1 : -1));
      if (d < 3.6) wood = Mix(Rgb(0x4A4A50), Rgb(0xB0B0B8), Clamp01((3.6 - d) / 3.6 - 0.2));
    }
    return wood;
  });
  return canvas;
}

TCanvas PaintStick() {
  static const char* const rows[16] = {
      "................", "................", ".............hl.", "............hbd.",
      "...........hbd..", "..........bbd...", ".........hbd....", "........hbd.....",
      ".......bbd......", "......hbd.......", ".....hbd........", "....bbd.........",
      "...hbd..........", "..hbd...........", "..dd............", "................"};
  const unsigned colours[] = {0x9A6E3C, 0x6B4A2B, 0x3E2A16, 0xC89A5E};
  return PixelArt(rows, "hbdl", colours);
}

TCanvas PaintPorkchop() {
  // A chop, not a sweet: a kidney of meat with marbling, a rim of fat along its
  // curved side and the rib bone sticking out at its narrow end.
  static const char* const rows[16] = {
      "................",
      ".......ooooo....",
      ".....ooFFFFFoo..",
      "....oFFMMMMMFFo.",
      "...oFMMMMMMMMMFo",
      "..oFMMMmMMMMMMFo",
      "..oFMMmmmMMMMMFo",
      ".oFMMMMmmMMMMFo.",
      ".oFMMMMMMMMMFo..",
      ".oFMMMMMMMMFo...",
      "..oFMMMMMFFo....",
      "..obbFFFFoo.....",
      ".obWWbooo.......",
      "obWWWb..........",
      ".bWWb...........",
      "..bb............",
  };
  const unsigned colours[] = {0x7A2A2E, 0xF2D8C8, 0xD8626A, 0xF0A0A0, 0x8A8478, 0xF2EFE6};
  return PixelArt(rows, "oFMmbW", colours);
}

TCanvas PaintScene(const TCanvas& background, const TCanvas& sun, const TCanvas& boat, const TCanvas& water) {
  // One moment of the running scene: the layers where the program puts them
  // (design pixels, y measured from the top here).
  TCanvas canvas(1920, 1080);
  canvas.Draw(background, 0, 0, 1920, 1080);
  // The sun at rest (the bob at its middle, no swing); the silhouette stands the
  // bob, stretched, above it.
  const double sunLeft = SunShownX(0), sunWidth = SunShownX(1) - sunLeft;
  const double sunTop = DesignHeight - SunShownY(1), sunHeight = SunShownY(1) - SunShownY(0);
  canvas.Draw(sun, sunLeft, sunTop + SunScaleY * SunBobMiddle, sunWidth, sunHeight, TColour{0, 0, 0, 1});
  canvas.Draw(sun, sunLeft, sunTop, sunWidth, sunHeight);
  const double boatLeft = -513, boatTop = 1080 - (BoatBottomDesign + boat.Height() / 2.0);
  canvas.Draw(boat, boatLeft, boatTop, boat.Width() / 2.0, boat.Height() / 2.0);
  canvas.Draw(water, 0, 1080 - WaterDesignScale, 1920, WaterDesignScale);
  return canvas;
}
