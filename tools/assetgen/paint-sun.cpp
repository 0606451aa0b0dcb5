// The suns. Both fade to alpha 0 well inside their corners, because the sun
// layer also draws the picture as a black silhouette with the texels' alpha;
// the one the scene draws is also empty wherever that silhouette could reach
// the screen.
#include <algorithm>
#include <cmath>

#include "pictures.hpp"

TCanvas PaintSun() {
  const int size = 512;
  // The layer stretches the picture 1.25 times wider than high, so the disc is
  // drawn that much narrower to look round on the screen. Its centre sits at
  // SunDiscHeight of the picture, high enough that the picture's lower part, which
  // the silhouette can bring onto the screen, stays empty.
  const double centreX = size / 2.0, centreY = size * (1 - SunDiscHeight);
  const double radius = 118, glowEnd = 226, squeeze = 1.25;
  TCanvas canvas(size, size);
  canvas.Paint(0, 0, size, size, [&](double x, double y) {
    // The texel's lowest reach in the silhouette (its lower corners), above the top
    // edge with a margin for the rounding of the drawn quad; the glow fades out on
    // the way there.
    const double v = 1 - (y + 0.5) / size;
    const double lowest = std::min(SunSilhouetteLowest((x - 0.5) / size, v), SunSilhouetteLowest((x + 0.5) / size, v));
    // The glow also fades out before the picture's inscribed circle: the swing
    // brings the picture's upper corners onto the screen.
    const double room = SmoothStep(DesignHeight + 4, DesignHeight + 34, lowest) *
                        (1 - SmoothStep(size / 2.0 - 40, size / 2.0 - 2, std::hypot(x - size / 2.0, y - size / 2.0)));
    if (room <= 0) return TColour{0, 0, 0, 0};

    double r = std::hypot((x - centreX) * squeeze, y - centreY);
    if (r >= glowEnd) return TColour{0, 0, 0, 0};
    // Bloom: light spilling from the disc, near white where it leaves the rim,
    // then a broad soft glow that warms from gold to rose, reaching zero at
    // glowEnd so gently that the sky shows through it and runs on past it.
    double outside = std::max(0.0, r - radius);
    double fade = 1 - SmoothStep(glowEnd - 80, glowEnd, r);
    double halo = (0.6 * std::exp(-outside / 42) + 0.22 * std::pow(1 - outside / (glowEnd - radius), 2)) * fade;
    TColour glow = Mix(Rgb(0xFFEEC4), Rgb(0xFFB46C), SmoothStep(0, 70, outside));
    glow = WithAlpha(Mix(glow, Rgb(0xF4727A), SmoothStep(45, 108, outside)), halo * room);
    // The disc is a light, not a lit ball: a white-hot core, pale gold toward
    // the limb, the brightest thing in the frame; only the lower limb warms,
    // where the light crosses the most air. The limb is as light as the bloom
    // it dissolves into, so no ring or edge is drawn.
    double cover = (1 - SmoothStep(radius - 10 * squeeze, radius + 8 * squeeze, r)) * room;
    if (cover <= 0) return glow;
    double down = Clamp01((y - centreY + radius) / (2 * radius));
    double limb = std::min(r, radius) / radius;
    TColour disc = Mix(Rgb(0xFFFFF6), Rgb(0xFFF0C4), SmoothStep(0.15, 0.7, limb));
    disc = Mix(disc, Rgb(0xFFE4A8), SmoothStep(0.7, 1.0, limb));
    disc = Mix(disc, Rgb(0xFFB878), SmoothStep(0.85, 1.0, limb) * 0.6 * down);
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
