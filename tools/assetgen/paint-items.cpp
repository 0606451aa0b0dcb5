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
  // Eight frames of one twinkle: it flares up, turns from white to orange and fades.
  TCanvas canvas(8, 8);
  double life = frame / 7.0;
  double size = 0.9 + 2.6 * std::sin(M_PI * (frame + 1) / 9.0);
  double strength = 1 - 0.75 * life * life;
  TColour colour = Mix(Mix(Rgb(0xFFFFF0), Rgb(0xFFD060), SmoothStep(0, 0.5, life)), Rgb(0xFF6A30), SmoothStep(0.5, 1, life));
  canvas.Paint(0, 0, 8, 8, [&](double x, double y) {
    double dx = x - 4, dy = y - 4;
    double core = std::exp(-(dx * dx + dy * dy) / (0.35 * size * size));
    double arms = std::exp(-std::abs(dx) / (0.45 * size)) * std::exp(-dy * dy * 3) +
                  std::exp(-std::abs(dy) / (0.45 * size)) * std::exp(-dx * dx * 3);
    double a = Clamp01((core + 0.8 * arms) * strength);
    return WithAlpha(Mix(colour, Rgb(0xFFFFFF), core * 0.6), a < 0.04 ? 0 : a);
  });
  return canvas;
}

TCanvas PaintPlanks() {
  const int size = 300, board = 75;
  TCanvas canvas(size, size);
  canvas.Paint(0, 0, size, size, [&](double x, double y) {
    int b = int(y) / board;
    double seam = std::fmod(137.0 * b + 60, size);
    double local = y - b * board;
    TColour base = Mix(Rgb(0xA8743E), Rgb(0x8A5A30), Hash2(b, int(x >= seam), 701));
    double grain = Fbm(x / 110 + b * 3.1, y / 3.2, 5, 702 + b);
    double rings = std::sin(y * 0.8 + grain * 14 + x * 0.01);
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
  static const char* const rows[16] = {
      "................", ".......oooo.....", ".....ooMMMMoo...", "....oMMMMMMMMo..",
      "...oMMMffMMMMo..", "...oMMffffMMMo..", "..oMMMffffMMMo..", "..oMMMMffMMMo...",
      "..oMMMMMMMMMo...", "...oMMMMMMMo....", "....ooMMMMo.....", ".....bbooo......",
      "....bWWb........", "...bWWb.........", "..bWWb..........", "..bbb..........."};
  const unsigned colours[] = {0xA8424A, 0xE7807C, 0xF6E0D6, 0xB8B0A0, 0xF2EFE6};
  return PixelArt(rows, "oMfbW", colours);
}

TCanvas PaintScene(const TCanvas& background, const TCanvas& sun, const TCanvas& boat, const TCanvas& water) {
  // One moment of the running scene: the layers where the program puts them
  // (design pixels, y measured from the top here).
  TCanvas canvas(1920, 1080);
  canvas.Draw(background, 0, 0, 1920, 1080);
  const double sunLeft = 1420 - 500 * (1920.0 / 1420 - 1) / 4, sunWidth = 500 * 1920.0 / 1420;
  canvas.Draw(sun, sunLeft, 1080 - 1560, sunWidth, 540, TColour{0, 0, 0, 1});
  canvas.Draw(sun, sunLeft, 1080 - 1110, sunWidth, 540);
  const double boatLeft = -1060, boatTop = 1080 - (BoatBottomDesign + boat.Height() / 2.0);
  canvas.Draw(boat, boatLeft, boatTop, boat.Width() / 2.0, boat.Height() / 2.0);
  canvas.Draw(water, 0, 1080 - WaterDesignScale, 1920, WaterDesignScale);
  return canvas;
}
