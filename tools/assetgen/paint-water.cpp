// The waters: rows of waves that grow toward the viewer, each band lit on its
// crest and shaded in its trough. Everything above the surface is alpha 0.
#include <cmath>
#include <vector>

#include "noise.hpp"
#include "pictures.hpp"

namespace {

constexpr int Width = 1920, Height = 1080;
constexpr double SunX = SunCentreColumn();  // where the sun stands over the water in the scene

// A crest profile in [0, 1]: pointed crests (1) and round troughs (0).
double Crest(double t) {
  double s = std::sin(M_PI * t);
  return 1 - std::pow(std::sqrt(s * s + 0.004), 0.75);
}

struct TWaveRow {
  double Base, Amplitude, Wavelength, Phase, Phase2;
  std::uint32_t Seed;
};

// Rows of waves from the surface down, spaced wider toward the viewer, each a
// little irregular.
std::vector<TWaveRow> WaveRows(double surface, int count, double growth, std::uint32_t seed) {
  TRandom random(seed);
  std::vector<double> bases;
  double total = (std::pow(growth, count - 1) - 1);
  for (int j = 0; j < count; ++j)
    bases.push_back(surface + (Height + 80 - surface) * (std::pow(growth, j) - 1) / total);
  std::vector<TWaveRow> rows;
  for (int j = 0; j < count; ++j) {
    double spacing = j + 1 < count ? bases[j + 1] - bases[j] : bases[j] - bases[j - 1];
    TWaveRow row;
    row.Base = bases[j] + (j == 0 ? 0 : random.Range(-0.15, 0.15) * spacing);
    row.Amplitude = j == 0 ? 22 : 0.34 * spacing;
    row.Wavelength = (j == 0 ? 230 : 50 + 10 * spacing) * random.Range(0.65, 1.6);
    row.Phase = random.Uniform();
    row.Phase2 = random.Uniform();
    row.Seed = seed + 10 + std::uint32_t(j);
    rows.push_back(row);
  }
  return rows;
}

double CrestY(const TWaveRow& row, double x) {
  double shape = 0.62 * Crest(x / row.Wavelength + row.Phase) + 0.38 * Crest(x / (row.Wavelength * 0.53) + row.Phase2);
  double swell = 0.45 + 1.1 * Fbm(x / (row.Wavelength * 3.1), 0.5, 2, row.Seed + 100);
  double wobble = Fbm(x / (row.Wavelength * 0.7), 1.5, 3, row.Seed) - 0.5;
  return row.Base - row.Amplitude * (shape * swell + 0.7 * wobble);
}

// The water's top edge: a long swell of no fixed period with a finer chop on it,
// so that the edge reads as the far sea's own swell wherever the sway puts it.
double TopEdge(double surface, double x) {
  double swell = Fbm(x / 260, 0.5, 3, 563) - 0.5;
  double chop = Fbm(x / 38, 1.5, 3, 564) - 0.5;
  return surface + 4 - 18 * swell - 8 * chop;
}

// How many rows below the edge the water takes to grow from clear to whole: 12
// to 20, about 15 to 28 rows of the window, varying along the edge: short, so
// that a hull at the edge is either above the water or hidden by it, never seen
// ghostly through it.
double Feather(double x) { return 12 + 8 * Fbm(x / 140, 2.5, 3, 566); }

// The row of the window where a row of the picture shows with the water at rest.
double WindowRow(double y) { return 1080 - (Height - y) * WaterDesignScale / Height; }

// Short broken crests of chop and foam at a few depths just under the feathered
// edge, where the water is whole, lit by the sky, so that the open sea's edge
// reads as chop, not a line; none in the edge itself, which can lie over the hull.
TColour Chop(double px, double depth, double feather, double path) {
  double amount = 0;
  for (int k = 0; k < 3; ++k) {
    double at = (1.9 + 0.7 * k) * feather + 6 * (Fbm(px / 45, 7.5 + 3 * k, 2, 567) - 0.5);
    double width = 0.8 + 1.2 * Fbm(px / 35, 9.5 + 3 * k, 2, 568);
    double line = std::exp(-std::pow((depth - at) / width, 2));
    double broken = SmoothStep(0.52, 0.68, Fbm(px / (14 + 6 * k), 3.5 + 3 * k, 3, 569));
    amount = std::max(amount, line * broken * (0.45 - 0.08 * k));
  }
  TColour foam = Mix(Mix(Rgb(0xB890B0), Rgb(0xE8C0C4), Fbm(px / 7, depth / 2, 2, 570)), Rgb(0xFFD890), path);
  return WithAlpha(foam, amount);
}

// A long swell's crest row along the width: pointed crests, some higher than
// others, so that the line never runs straight.
double SwellCrest(double px, double base, double height, double wavelength, std::uint32_t seed) {
  double shape = Crest(px / wavelength + Fbm(px / (3 * wavelength), 0.5, 2, seed) * 1.5);
  return base - height * (shape * (0.5 + Fbm(px / (2 * wavelength), 1.5, 2, seed + 1)) - 0.5);
}

// The water at a row `below` a swell's crest line, lit by `amount`: the lit back
// of the swell just above the line, broken into lengths, rose and magenta from
// the sky, golden where the sun's path crosses it.
TColour SwellLit(TColour c, double px, double below, double width, double path, double amount, std::uint32_t seed) {
  double line = std::exp(-std::pow((below + 0.6 * width) / width, 2)) + (below < 0 ? 0.4 * std::exp(below / (4 * width)) : 0);
  double broken = 0.1 + 0.9 * SmoothStep(0.42, 0.64, Fbm(px / (40 * width), 0.5, 3, seed));
  TColour sky = Mix(Rgb(0xB0508E), Rgb(0xE07AA0), Fbm(px / 40, 2.5, 2, seed + 1));
  return Mix(c, Mix(sky, Rgb(0xFFB060), path), Clamp01(line * broken) * amount);
}

}  // namespace

TCanvas PaintWater() {
  TCanvas canvas(Width, Height);
  const double surface = Height * (1 - WaterSurface);
  std::vector<TWaveRow> rows = WaveRows(surface, 24, 1.13, 501);
  std::vector<double> crests(rows.size());
  // The rows that can come behind the scroller's text; above them the water
  // mirrors the dusk sky up to a long swell whose crest, lit rose by the sky,
  // ends the light: behind it lies the calm dark water the letters stand on.
  const double bandTop = Height - TextBandRows;
  // The rows below the letters' feet at any sway: there the dark water has swells
  // and glitter again, as it has above the crest line.
  const double underText = Height - TextFootRows + 3;
  for (int x = 0; x < Width; ++x) {
    double px = x + 0.5;
    crests[0] = TopEdge(surface, px);
    const double feather = Feather(px);
    const double swellTop = SwellCrest(px, bandTop - 24, 10, 380, 571);
    const double lastSwell = SwellCrest(px, bandTop - 10, 4, 300, 577);
    const double nearSwell = SwellCrest(px, Height - 11, 9, 520, 575);
    for (std::size_t j = 1; j < rows.size(); ++j) crests[j] = std::max(CrestY(rows[j], px), crests[0] + 4);
    std::size_t j = 0;
    for (int y = std::max(Height / 2, int(std::floor(crests[0] - 1))); y < Height; ++y) {
      double py = y + 0.5, depth = py - crests[0];
      while (j + 1 < rows.size() && py >= crests[j + 1]) ++j;
      // The edge fades in, so that the water melts into the background's sea
      // wherever the sway puts it, and a hull sinks into it rather than being cut.
      double alpha = SmoothStep(0, feather, depth);
      // No glint or sparkle in the edge, nor just under it: the hull can lie there.
      double clear = SmoothStep(feather, 1.8 * feather, depth);
      if (alpha <= 0) continue;
      double next = j + 1 < rows.size() ? crests[j + 1] : crests[j] + 200;
      double u = Clamp01((py - crests[j]) / (next - crests[j]));
      double s = Clamp01((py - surface) / (Height - surface));
      double band = SmoothStep(swellTop - 1, swellTop + 4, py);
      // Depth colours from the open sea's own, so that the water continues the
      // background: backs of the waves darker, faces toward the sky lighter. In
      // the text's rows the sky's violet still shows, dark enough for the red.
      // Each row's crests run only so far, some long, some short, with calm
      // water between them, so that the rows never read as stripes; in the
      // text's rows the calm lies dark and the crests catch the sky's violet
      // and rose, few enough that the ground behind the letters stays dark.
      double seg = SmoothStep(0.32, 0.62, Fbm(px / (80 + 320 * s), j * 5.13 + 0.7, 2, 551));
      TColour sea = SeaColour(WindowRow(py));
      TColour dark = Mix(Mix(Scaled(sea, 0.82 + 0.18 * (1 - s)), Rgb(0x2A1C4C), 0.3 * s), Rgb(0x06061A), band);
      TColour faceTint = Mix(Rgb(0xE4A0B4), Rgb(0xA07CC4), s);
      TColour light = Mix(Mix(sea, faceTint, 0.42 + 0.12 * (1 - s)), Mix(Rgb(0x100C2A), Rgb(0x1E1436), seg), band);
      double facing = SmoothStep(0.3, 1.0, u) * 0.85 + (1 - SmoothStep(0.0, 0.18, u)) * 0.45;
      double streaks = Fbm(px / (10 + 60 * s), py / (1.2 + 4 * s), 4, 520) - 0.5;
      facing = Clamp01(facing * (0.8 + 0.5 * (Fbm(px / 90, py / 14, 3, 521) - 0.5)) + streaks * 0.25);
      // Cross-waves running at a slant over the rows, and patches where the
      // rows stand out or lie flat, so that no two stripes look alike.
      double slant = std::sin(2 * M_PI * (px / (120 + 360 * s) + py / (10 + 36 * s)) +
                              6 * Fbm(px / 200, py / 40, 2, 522));
      double patch = SmoothStep(0.3, 0.7, Fbm(px / (220 + 420 * s), py / (24 + 90 * s), 3, 523));
      facing = Clamp01(0.5 + (facing - 0.5) * (0.45 + 0.75 * patch) + 0.16 * slant * (1 - 0.5 * patch));
      facing = Lerp(0.3 + 0.1 * slant, facing, 0.25 + 0.75 * seg);
      // Behind the text the water lies calm: the faces vary only a little.
      facing = Lerp(facing, 0.3 + 0.2 * seg, 0.6 * band);
      TColour c = Mix(dark, light, facing);
      // Crest highlights, broken into glints, golden in the sun's path, which
      // widens toward the viewer; in the text's rows only a faint sheen, and the
      // path's sparkles few and small.
      double open = std::exp(-std::pow((px - SunX) / (90 + 420 * s), 2));
      double path = open * (1 - 0.6 * band);
      double breakUp = SmoothStep(0.4, 0.7, Fbm(px / (16 + 50 * s), j * 7.31, 4, 530));
      double thickness = 0.05 + 0.05 * (1 - s);
      double highlight = std::exp(-std::pow(u / thickness, 2)) * (0.25 + 0.75 * breakUp) * (0.2 + 0.8 * seg);
      TColour glint = Mix(Mix(Mix(Rgb(0xF8C0A0), Rgb(0xB890C0), s), Rgb(0xFFC870), path), Rgb(0x3A1A4E), band);
      c = Mix(c, glint, Clamp01(highlight * (0.5 + 0.5 * path) * (1 - 0.6 * band) * (0.6 + 0.6 * s)) * clear);
      // The sun's path of light: the wave faces that tilt toward it glow orange,
      // with golden sparkles on the backs of the waves, broken into clusters.
      // It stops above the text's rows, so the red keeps a calm dark ground.
      double cluster = SmoothStep(0.36, 0.56, Fbm(px / (40 + 120 * s), py / (8 + 30 * s), 2, 541));
      double lit = (1 - band) * clear;
      c = Mix(c, Rgb(0xF08A48), 0.55 * path * lit * SmoothStep(0.45, 1.0, u) * (0.6 + 0.4 * breakUp));
      double sparkle = SmoothStep(0.64, 0.76, Fbm(px / (4 + 10 * s), py / (1.5 + 4 * s), 3, 540)) * cluster;
      c = Mix(c, Rgb(0xFFCC66), sparkle * open * SmoothStep(0.35, 0.9, u) * lit);
      // Near the edge the rows give way to the far sea's smooth ripples, so the
      // two pictures meet in colour and grain.
      double far = 1 - SmoothStep(0.3 * feather, feather + 90, depth);
      c = Mix(c, RippledSea(px, WindowRow(py), clear), 0.85 * far);
      // The dark water's swells: the crest line that ends the light, a fainter
      // one just before the letters' rows and one under their feet, each broken
      // along its length and lit by the sky's magenta, gold in the sun's path;
      // the path's glitter goes on, sparse, wherever no letter can stand.
      double underFeet = SmoothStep(underText - 3, underText, py);
      double outside = (1 - SmoothStep(bandTop - 5, bandTop - 1, py)) + underFeet;
      c = SwellLit(c, px, py - swellTop, 2.4, open, 0.8, 581);
      c = SwellLit(c, px, py - lastSwell, 1.6, open, 0.45 * band * outside, 582);
      c = SwellLit(c, px, py - nearSwell, 4, open, 0.25 * underFeet, 583);
      double sparse = SmoothStep(0.7, 0.8, Fbm(px / (4 + 10 * s), py / (1.5 + 4 * s), 3, 584)) * cluster;
      c = Mix(c, Rgb(0xFFCC66), 0.8 * sparse * open * band * outside);
      canvas.Blend(x, y, c, alpha);
      if (depth < 1.2 * feather) canvas.Blend(x, y, Chop(px, depth, feather, path));
    }
  }
  return canvas;
}

TCanvas PaintOldWater() {
  // Cartoon waves: scalloped rows in three blues, each with a white cap line.
  TCanvas canvas(Width, Height);
  const TColour tones[] = {Rgb(0x3C78C8), Rgb(0x2C5AA8), Rgb(0x1E4088), Rgb(0x14306A)};
  const double top = Height * 0.58;
  for (int row = 0; row < 9; ++row) {
    double base = top + row * row * 6.0 + row * 18;
    double radius = 26 + row * 7;
    double shift = (row % 2) * radius;
    TPath wave = {{-10, double(Height) + 10}};
    for (double x = -radius * 2 + shift; x <= Width + radius * 2; x += 4) {
      double t = std::fmod(x - shift + radius * 4000, radius * 2) / (radius * 2);
      wave.push_back({x, base - radius * 0.5 * std::sqrt(std::max(0.0, 1 - std::pow(2 * t - 1, 2)))});
    }
    wave.push_back({double(Width) + 10, double(Height) + 10});
    canvas.Fill(wave, tones[std::min(row / 2, 3)]);
    canvas.Fill(Stroke(TPath(wave.begin() + 1, wave.end() - 1), 3 + row * 0.6), WithAlpha(Rgb(0xDDEEFF), 0.8));
  }
  return canvas;
}
