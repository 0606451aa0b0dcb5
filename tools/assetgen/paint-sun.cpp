// The suns. Both fade to alpha 0 well inside their corners, because the sun
// layer also draws the picture as a black silhouette with the texels' alpha.
#include <cmath>

#include "pictures.hpp"

TCanvas PaintSun() {
  const int size = 512;
  // The layer stretches the picture 1.25 times wider than high, so the disc is
  // drawn that much narrower to look round on the screen.
  const double centre = size / 2.0, radius = 140, glowEnd = 228, squeeze = 1.25;
  TCanvas canvas(size, size);
  canvas.Paint(0, 0, size, size, [&](double x, double y) {
    double r = std::hypot((x - centre) * squeeze, y - centre);
    if (r >= glowEnd) return TColour{0, 0, 0, 0};
    // Glow: a bright corona close to the rim and a wide soft halo, both reaching
    // zero at glowEnd.
    double outside = std::max(0.0, r - radius);
    double fade = 1 - SmoothStep(glowEnd - 50, glowEnd, r);
    double halo = (0.62 * std::exp(-outside / 16) + 0.30 * std::pow(1 - outside / (glowEnd - radius), 2)) * fade;
    TColour glow = WithAlpha(Mix(Rgb(0xFFC46A), Rgb(0xFF7E3E), SmoothStep(0, 70, outside)), halo);
    // The disc, darker toward its limb. Its rim is graded over about four
    // texels (across the stretch as well), so that the stretched and turned
    // picture keeps a smooth edge under nearest-neighbour sampling.
    double cover = 1 - SmoothStep(radius - 1.6 * squeeze, radius + 1.6 * squeeze, r);
    if (cover <= 0) return glow;
    double limb = std::min(r, radius) / radius;
    TColour disc = Mix(Rgb(0xFFF8DC), Rgb(0xFFD066), SmoothStep(0.0, 0.75, limb));
    disc = Mix(disc, Rgb(0xFF8C3C), SmoothStep(0.7, 1.0, limb) * 0.8);
    double a = cover + (1 - cover) * glow.A;
    return WithAlpha(Mix(glow, disc, cover / a), a);
  });
  return canvas;
}

TCanvas PaintOldSun() {
  const int size = 1000;
  const double centre = size / 2.0, radius = 340, glowEnd = 470;
  TCanvas canvas(size, size);
  canvas.Paint(0, 0, size, size, [&](double x, double y) {
    double r = std::hypot(x - centre, y - centre);
    if (r >= glowEnd) return TColour{0, 0, 0, 0};
    double outside = std::max(0.0, r - radius);
    double halo = 0.5 * std::pow(1 - outside / (glowEnd - radius), 2.5);
    TColour glow = WithAlpha(Rgb(0xFF5A8A), halo);
    double cover = Clamp01(radius - r + 0.5);
    // Stripes cut into the lower half, wider toward the bottom.
    double below = (y - centre) / radius;
    if (below > -0.1) {
      double period = 60, phase = std::fmod(y - centre + 1000 * period, period);
      double gap = 6 + 24 * Clamp01((below + 0.1) / 1.1);
      if (phase < gap) cover *= 1 - Clamp01(std::min(phase, gap - phase) + 0.5);
    }
    if (cover <= 0) return glow;
    TColour disc = Mix(Rgb(0xFFF27A), Rgb(0xFF3C82), SmoothStep(-0.9, 0.9, (y - centre) / radius));
    double a = cover + (1 - cover) * glow.A;
    return WithAlpha(Mix(glow, disc, cover / a), a);
  });
  return canvas;
}
