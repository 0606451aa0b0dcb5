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

// The line where the last wave breaks, lobed and a little irregular along the
// width: above it the open sea, below it the shore.
double SurfLine(double px, double top) {
  double lobes = Crest(px / 170 + 1.5 * Fbm(px / 500, 1.5, 2, 592));
  return top + 10 * (Fbm(px / 300, 0.5, 3, 591) - 0.5) + 4 * lobes;
}

// The shallow swash over wet sand between the surf and the viewer, `t` from 0 at
// the surf to 1 at the bottom: a mirror of the bright sky low over the sea, pale
// peach near the surf, rose and then lavender toward the viewer, never darker
// than a light ground for the red letters. Soft reflections of the clouds lie
// along it, the sun's path is a bright broken streak under the sun, and the
// edges of the receding swash and a few lines of foam lace draw lobes across it.
TColour Swash(double px, double py, double t, double surf) {
  static const std::vector<TStop> sheet = {
      {0, Rgb(0xF8D2AE)}, {0.3, Rgb(0xF2B8A8)}, {0.65, Rgb(0xE8B8CE)}, {1, Rgb(0xDCBAE0)}};
  TColour c = Gradient(sheet, t);
  // Where the water thins the sand shows warm through it.
  double thin = SmoothStep(0.45, 0.75, Fbm(px / 360, py / 60, 1, 595));
  c = Mix(c, Rgb(0xE6B0A0), 0.3 * thin);
  // The clouds mirrored in long soft streaks: rose and violet where their
  // shaded sides lie, bright where their lit edges do.
  double clouds = Fbm(px / 420, py / 26, 1, 596);
  c = Mix(c, Mix(Rgb(0xE6A8BC), Rgb(0xD4AED8), t), 0.75 * (1 - SmoothStep(0.24, 0.38, clouds)));
  c = Mix(c, Rgb(0xFFE2D4), 0.5 * SmoothStep(0.62, 0.76, clouds));
  // The sun's glow on the wet sand and its path, widening toward the viewer,
  // broken by the ripples of the swash into short bright lengths.
  double glow = std::exp(-std::pow((px - SunX) / (180 + 220 * t), 2));
  c = Mix(c, Rgb(0xFFD8A8), 0.45 * glow);
  double path = std::exp(-std::pow((px - SunX) / (40 + 110 * t), 2));
  double broken = SmoothStep(0.42, 0.62, Fbm(px / (44 + 60 * t), py / (5 + 9 * t), 2, 597));
  c = Mix(c, Rgb(0xFFF2D0), 0.9 * path * (0.3 + 0.7 * broken));
  // The receding swash's edges: lobes bulging toward the viewer, each a glassy
  // bright rim with a faint wet shadow just past it and a little lace of foam
  // left on the sand.
  for (int k = 0; k < 2; ++k) {
    double base = surf + (1080 - surf) * (0.2 + 0.44 * k) + 12 * (Fbm(px / 260, 4.5 + 2 * k, 2, 598) - 0.5);
    double wavelength = 150 + 70 * k;
    double edge = base + (10 + 6 * k) * (1 - Crest(px / wavelength + Fbm(px / 400, 6.5 + k, 2, 599)));
    double shown = SmoothStep(0.3, 0.55, Fbm(px / 500, 8.5 + k, 2, 601));
    double rim = std::exp(-std::pow((py - edge + 1) / (0.9 + 0.4 * k), 2));
    double shadow = std::exp(-std::pow((py - edge - 2 - k) / (1.2 + 0.5 * k), 2));
    double lace = std::exp(-std::pow((py - edge - 4 - 2 * k) / (0.8 + 0.3 * k), 2)) *
                  SmoothStep(0.5, 0.62, Fbm(px / (30 + 10 * k), 2.5 + k, 2, 600));
    c = Mix(c, Rgb(0xC890AC), 0.25 * shadow * shown);
    c = Mix(c, Mix(Rgb(0xFFF2E8), Rgb(0xFFE8B8), path), Clamp01(0.6 * rim * shown + 0.7 * lace * shown));
  }
  return c;
}

// The breaking wave at the surf line, `below` rows under it: the backlit lip,
// rose from the sky and gold in the sun's path, the wave's face in its own
// shadow, and the foam where it breaks, thinning into the swash in broken tufts.
TColour Surf(TColour c, double px, double py, double below, double path) {
  double face = SmoothStep(-13, -8, below) * (1 - SmoothStep(-1.5, 0.5, below));
  c = Mix(c, Mix(Rgb(0x4A3474), Rgb(0x7C5088), Fbm(px / 50, 0.5, 2, 602)), 0.7 * face);
  double lip = std::exp(-std::pow((below + 12) / 1.8, 2)) * (0.5 + 0.5 * SmoothStep(0.35, 0.6, Fbm(px / 40, 1.5, 2, 603)));
  c = Mix(c, Mix(Rgb(0xE890AC), Rgb(0xFFC070), path), 0.75 * lip);
  double reach = 2 + 16 * Fbm(px / 80, 2.5, 3, 604);
  double crest = SmoothStep(-2, 0.5, below) * (1 - SmoothStep(reach, reach + 5, below));
  double tufts = SmoothStep(0.5, 0.66, Fbm(px / 36, py / 9, 3, 605)) * std::exp(-std::max(0.0, below) / 16) * SmoothStep(0, 3, below);
  TColour foam = Mix(Mix(Rgb(0xF0B4C8), Rgb(0xFFF2EE), Fbm(px / 32, py / 10, 2, 606)), Rgb(0xFFE0A0), path);
  return Mix(c, foam, Clamp01(0.95 * crest + 0.8 * tufts));
}

}  // namespace

TCanvas PaintWater() {
  TCanvas canvas(Width, Height);
  const double surface = Height * (1 - WaterSurface);
  std::vector<TWaveRow> rows = WaveRows(surface, 24, 1.13, 501);
  std::vector<double> crests(rows.size());
  // The rows that can come behind the scroller's text lie on the shore, a light
  // ground for the red letters; the surf breaks just above them.
  const double bandTop = Height - TextBandRows;
  for (int x = 0; x < Width; ++x) {
    double px = x + 0.5;
    crests[0] = TopEdge(surface, px);
    const double feather = Feather(px);
    const double surf = SurfLine(px, bandTop - 20);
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
      double below = py - surf;
      double open = std::exp(-std::pow((px - SunX) / (90 + 420 * Clamp01((py - surface) / (Height - surface))), 2));
      // Past the surf's foam only the swash shows.
      if (below > 24) {
        canvas.Blend(x, y, Surf(Swash(px, py, Clamp01(below / (Height - surf)), surf), px, py, below, open), alpha);
        continue;
      }
      double next = j + 1 < rows.size() ? crests[j + 1] : crests[j] + 200;
      double u = Clamp01((py - crests[j]) / (next - crests[j]));
      double s = Clamp01((py - surface) / (Height - surface));
      // Depth colours from the open sea's own, so that the water continues the
      // background: backs of the waves darker, faces toward the sky lighter.
      // Each row's crests run only so far, some long, some short, with calm
      // water between them, so that the rows never read as stripes.
      double seg = SmoothStep(0.32, 0.62, Fbm(px / (80 + 320 * s), j * 5.13 + 0.7, 2, 551));
      TColour sea = SeaColour(WindowRow(py));
      TColour dark = Mix(Scaled(sea, 0.82 + 0.18 * (1 - s)), Rgb(0x2A1C4C), 0.3 * s);
      TColour faceTint = Mix(Rgb(0xE4A0B4), Rgb(0xA07CC4), s);
      TColour light = Mix(sea, faceTint, 0.42 + 0.12 * (1 - s));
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
      TColour c = Mix(dark, light, facing);
      // Crest highlights, broken into glints, golden in the sun's path, which
      // widens toward the viewer.
      double breakUp = SmoothStep(0.4, 0.7, Fbm(px / (16 + 50 * s), j * 7.31, 4, 530));
      double thickness = 0.05 + 0.05 * (1 - s);
      double highlight = std::exp(-std::pow(u / thickness, 2)) * (0.25 + 0.75 * breakUp) * (0.2 + 0.8 * seg);
      TColour glint = Mix(Mix(Rgb(0xF8C0A0), Rgb(0xB890C0), s), Rgb(0xFFC870), open);
      c = Mix(c, glint, Clamp01(highlight * (0.5 + 0.5 * open) * (0.6 + 0.6 * s)) * clear);
      // The sun's path of light: the wave faces that tilt toward it glow orange,
      // with golden sparkles on the backs of the waves, broken into clusters.
      double cluster = SmoothStep(0.36, 0.56, Fbm(px / (40 + 120 * s), py / (8 + 30 * s), 2, 541));
      c = Mix(c, Rgb(0xF08A48), 0.55 * open * clear * SmoothStep(0.45, 1.0, u) * (0.6 + 0.4 * breakUp));
      double sparkle = SmoothStep(0.64, 0.76, Fbm(px / (4 + 10 * s), py / (1.5 + 4 * s), 3, 540)) * cluster;
      c = Mix(c, Rgb(0xFFCC66), sparkle * open * SmoothStep(0.35, 0.9, u) * clear);
      // Near the edge the rows give way to the far sea's smooth ripples, so the
      // two pictures meet in colour and grain.
      double far = 1 - SmoothStep(0.3 * feather, feather + 90, depth);
      c = Mix(c, RippledSea(px, WindowRow(py), clear), 0.85 * far);
      // The shore begins under the breaking wave.
      if (below > -14) {
        c = Mix(c, Swash(px, py, Clamp01(below / (Height - surf)), surf), SmoothStep(-1, 2, below));
        c = Surf(c, px, py, below, open);
      }
      canvas.Blend(x, y, c, alpha);
      if (depth < 1.2 * feather) canvas.Blend(x, y, Chop(px, depth, feather, open));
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
