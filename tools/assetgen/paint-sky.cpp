// The skies: the dusk background, its banded retro variant and the night.
#include <algorithm>
#include <cmath>
#include <vector>

#include "noise.hpp"
#include "pictures.hpp"

namespace {

constexpr int Width = 1920, Height = 1080;

struct TStop {
  double At;
  TColour Colour;
};

TColour Gradient(const std::vector<TStop>& stops, double t) {
  if (t <= stops.front().At) return stops.front().Colour;
  for (std::size_t i = 1; i < stops.size(); ++i)
    if (t <= stops[i].At)
      return Mix(stops[i - 1].Colour, stops[i].Colour, SmoothStep(stops[i - 1].At, stops[i].At, t));
  return stops.back().Colour;
}

// Where the sun layer shows the sun in the running scene, in picture pixels.
constexpr double SunX = SunCentreColumn(), SunY = SunCentreRow();

// Where the sun layer puts the sun's centre over the range of its bob and swing,
// in background pixels (from the top left), sampling the motion's range.
std::vector<TPoint> SunCentres() {
  const double radiansPerDegree = M_PI / 180.0;
  const double pivotX = SunLeft + SunSpan * SunPivotShare;
  std::vector<TPoint> centres;
  for (int b = 0; b <= 8; ++b) {
    const double bob = SunBobMiddle - SunBobAmplitude + SunBobAmplitude * b / 4.0;
    const double pivotY = SunBottom - bob;
    const double dx = SunShownX(0.5) - pivotX;
    const double dy = SunScaleY * (SunBottom + SunDiscHeight * (DesignHeight - SunBottom) - pivotY);
    for (int s = -8; s <= 8; ++s) {
      const double angle = SunSwingDegrees * radiansPerDegree * s / 8.0;
      const double cx = pivotX + dx * std::cos(angle) - dy * std::sin(angle);
      const double cy = pivotY + dx * std::sin(angle) + dy * std::cos(angle);
      centres.push_back({cx, DesignHeight - cy});
    }
  }
  return centres;
}

// How near the point comes to the sun's centre at any bob and swing.
double NearestSunCentre(double x, double y) {
  static const std::vector<TPoint> centres = SunCentres();
  double nearest = 1e9;
  for (const TPoint& centre : centres) nearest = std::min(nearest, std::hypot(x - centre.X, y - centre.Y));
  return nearest;
}

// The sun disc's radius on the screen, in background pixels.
constexpr double SunDiscRadius = 125;

const std::vector<TStop> DuskSky = {
    {0.00, Rgb(0xFFD58A)}, {0.07, Rgb(0xFFAE62)}, {0.20, Rgb(0xF6806A)}, {0.38, Rgb(0xC85A80)},
    {0.60, Rgb(0x7A3E86)}, {0.82, Rgb(0x40307A)}, {1.00, Rgb(0x1E1B4E)}};

// One band of clouds: density from stretched noise, shaped by a vertical envelope.
struct TCloudBand {
  double Centre, HalfHeight, ScaleX, ScaleY, Threshold;
  std::uint32_t Seed;
};

double CloudDensity(const TCloudBand& band, double x, double y) {
  double envelope = 1 - SmoothStep(0.2, 1.0, std::abs(y - band.Centre) / band.HalfHeight);
  if (envelope <= 0) return 0;
  double warpX = Fbm(x / (band.ScaleX * 1.5), y / (band.ScaleY * 1.5), 3, band.Seed + 7) - 0.5;
  double warpY = Fbm(x / (band.ScaleX * 1.5) + 5.2, y / (band.ScaleY * 1.5) + 1.3, 3, band.Seed + 8) - 0.5;
  double n = Fbm(x / band.ScaleX + warpX * 2.2, y / band.ScaleY + warpY * 1.2, 6, band.Seed);
  return SmoothStep(band.Threshold, band.Threshold + 0.2, n - (1 - envelope) * 0.3);
}

// Light blending: brightens toward the colour without greying.
TColour Screen(TColour c, TColour light, double amount) {
  auto one = [amount](float a, float b) { return float(1 - (1 - a) * (1 - b * amount)); };
  return {one(c.R, light.R), one(c.G, light.G), one(c.B, light.B), c.A};
}

const std::vector<TCloudBand> DuskClouds = {
    {95, 75, 420, 17, 0.53, 11}, {195, 55, 360, 20, 0.53, 23},
    {310, 80, 260, 27, 0.50, 37}, {428, 30, 420, 10, 0.50, 51}};

// Thin veils of haze drawn across the sky at the sun's height, strongest near it.
double Haze(double x, double y) {
  double veils = std::exp(-std::pow((y - 262 - 0.02 * (x - SunX)) / 5.0, 2)) +
                 0.7 * std::exp(-std::pow((y - 300 - 0.015 * (x - SunX)) / 3.5, 2));
  double reach = std::exp(-std::pow((x - SunX) / 520, 2));
  return Clamp01(veils * reach * (0.55 + 0.6 * (Fbm(x / 60, y / 6, 3, 81) - 0.5)));
}

// The islands' height above the horizon: a long low one on the left with a
// rounded summit, and a small one toward the sun.
double IslandHeight(double x) {
  double hill = 0;
  if (x > 40 && x < 820) {
    double t = (x - 40) / 780;
    double shape = std::pow(std::sin(M_PI * t), 0.8) * (0.55 + 0.45 * std::exp(-std::pow((t - 0.3) / 0.16, 2)));
    hill = 44 * shape * (0.75 + 0.5 * Fbm(x / 70, 3.5, 4, 71)) - 3;
  }
  if (x > 1090 && x < 1340) {
    double t = (x - 1090) / 250;
    hill = std::max(hill, 19 * std::pow(std::sin(M_PI * t), 1.2) * (0.7 + 0.6 * Fbm(x / 40, 1.5, 3, 73)) - 2);
  }
  return std::max(0.0, hill);
}

TColour DuskPixel(double x, double y) {
  const double horizon = HorizonRow;
  if (y < horizon) {
    double t = (horizon - y) / horizon;
    TColour sky = DuskSkyColour(y);
    // The sun's warmth spreads through the air around it.
    double d = std::hypot(x - SunX, (y - SunY) * 1.2);
    // The sun swings, so the halo is broad and soft.
    // Far from it that warmth turns rose, as the dusk sky's own colour does.
    sky = Screen(sky, Mix(Rgb(0xFF7A30), Rgb(0xF0708C), SmoothStep(60, 300, d)), 0.45 * std::exp(-d * d / (2 * 360.0 * 360.0)));
    sky = Screen(sky, Rgb(0xFFB060), 0.32 * std::exp(-d * d / (2 * 210.0 * 210.0)));
    // The golden band low over the sea, widest and strongest under the sun,
    // broad because the sun swings.
    double under = std::exp(-std::pow((x - SunX) / 560, 2));
    double band = std::exp(-(horizon - y) / (26 + 40 * std::exp(-std::pow((x - SunX) / 600, 2))));
    sky = Mix(sky, Rgb(0xFFCB7A), (0.45 + 0.25 * under) * band);
    sky = Screen(sky, Rgb(0xFF9A50), 0.3 * under * std::exp(-(horizon - y) / 70));
    // A few early stars, faint, high up where the sky is already dark and far
    // from the sun, which still stands well above the sea.
    double cell = 26;
    int cx = int(std::floor(x / cell)), cy = int(std::floor(y / cell));
    if (Hash2(cx, cy, 901) < 0.10) {
      double sx = (cx + 0.2 + 0.6 * Hash2(cx, cy, 902)) * cell, sy = (cy + 0.2 + 0.6 * Hash2(cx, cy, 903)) * cell;
      double r = std::hypot(x - sx, y - sy);
      // None in the sun's glare, wherever its swing takes it.
      double glare = SmoothStep(4 * SunDiscRadius, 8 * SunDiscRadius, NearestSunCentre(sx, sy));
      double brightness = (0.25 + 0.4 * Hash2(cx, cy, 904)) * SmoothStep(0.7, 0.95, t) * glare;
      sky = Mix(sky, Rgb(0xFFF4E8), brightness * std::exp(-r * r / 1.1));
    }
    // Clouds, lit from below by the low sun, darker on their upper sides. Where
    // the disc can stand there are none, for they would seem to pass behind it;
    // around it only thin wisps lit through from behind, and the clouds near it
    // take a silver lining on their edges.
    const double gap = NearestSunCentre(x, y) / SunDiscRadius;
    const double behind = 1 - SmoothStep(1.1, 1.9, gap);
    const double lining = 1 - SmoothStep(1.3, 3.4, gap);
    for (const TCloudBand& band : DuskClouds) {
      double density = CloudDensity(band, x, y);
      if (density <= 0.002) continue;
      double below = CloudDensity(band, x, y + 10);
      double lit = std::exp(-2.2 * below);
      double nearSun = std::exp(-std::pow((x - SunX) / 700, 2));
      TColour shadow = Mix(Rgb(0x4A2D62), Rgb(0x8A4A78), 1 - t);
      TColour light = Mix(Rgb(0xF59A82), Rgb(0xFFD39A), 0.5 * nearSun + 0.4 * (1 - t));
      TColour cloud = Mix(shadow, light, Clamp01(lit + 0.8 * lining));
      double edge = 4 * density * (1 - density);
      cloud = Mix(cloud, Rgb(0xFFF2D8), Clamp01(lining * (0.35 + 0.65 * edge)));
      sky = Mix(sky, cloud, density * 0.92 * (1 - 0.75 * behind));
    }
    sky = Mix(sky, Mix(Rgb(0xF8B890), Rgb(0xFFEAC8), lining), 0.6 * Haze(x, y) * (1 - 0.6 * behind));
    // The islands on the horizon, hazy purple, their tops lit by the sun.
    double hill = IslandHeight(x);
    // Where no island stands none of its colour comes down to the horizon,
    // which would draw a dark rule along it.
    double cover = Clamp01(y - (horizon - hill) + 0.5) * Clamp01(hill);
    if (cover > 0) {
      double depth = y - (horizon - hill);
      TColour land = Mix(Rgb(0x5A3262), Rgb(0x7E4A74), SmoothStep(0, 30, horizon - y));
      land = Mix(land, Rgb(0xE09A84), 0.55 * (1 - SmoothStep(0.5, 3.5, depth)) * SmoothStep(2, 10, hill));
      sky = Mix(sky, land, cover);
    }
    return sky;
  }
  TColour sea = RippledSea(x, y);
  // The islands' dark reflections.
  double mirrored = IslandHeight(x + 3 * (Fbm(y / 2.5, x / 50, 2, 311) - 0.5));
  if (y - horizon < mirrored * 0.7) sea = Mix(sea, Rgb(0x4A2C5A), 0.6 * (1 - (y - horizon) / (mirrored * 0.7 + 1)));
  // Haze where the sea meets the sky, glowing in its first rows, so that the
  // two meet in a soft line of light.
  sea = Mix(sea, Rgb(0xF6B88A), 0.55 * std::exp(-(y - horizon) / 6.0));
  sea = Mix(sea, Rgb(0xFFD4A0), 0.45 * std::exp(-(y - horizon) / 2.5));
  return sea;
}

}  // namespace

TColour DuskSkyColour(double row) { return Gradient(DuskSky, (HorizonRow - row) / HorizonRow); }

TColour RippledSea(double x, double row, double glitterShare) {
  double s = (row - HorizonRow) / (Height - HorizonRow);
  // Long level ripples, finer toward the horizon.
  double ripple = Fbm(x / (30 + 160 * s) + 13, (row - HorizonRow) / (1.3 + 8 * s), 5, 301);
  double lift = (ripple - 0.5) * 0.8;
  TColour sea = Mix(SeaColour(row), lift > 0 ? Rgb(0xF4A88A) : Rgb(0x1A1838), Clamp01(std::abs(lift) * (0.9 - 0.5 * s)));
  // The sun's glittering golden path across the water.
  double path = std::exp(-std::pow((x - SunX) / (70 + 380 * s), 2));
  double glitter = SmoothStep(0.6, 0.74, Fbm(x / (5 + 22 * s), (row - HorizonRow) / (1 + 3 * s), 3, 307));
  return Mix(sea, Rgb(0xFFC468), path * glitter * 0.9 * glitterShare);
}

TColour SeaColour(double row) {
  static const std::vector<TStop> stops = {
      {HorizonRow, Rgb(0xE0A088)}, {HorizonRow + 24, Rgb(0xB87488)}, {560, Rgb(0x8A5284)},
      {620, Rgb(0x5E3E7A)},        {700, Rgb(0x3A306C)},             {820, Rgb(0x24224E)},
      {1080, Rgb(0x141434)}};
  return Gradient(stops, row);
}

TCanvas PaintBackground() {
  TCanvas canvas(Width, Height);
  canvas.Paint(0, 0, Width, Height, [&](double x, double y) { return DuskPixel(x, y); });
  return canvas;
}

TCanvas PaintOldBackground() {
  // An older look: the sky in flat bands, a striped sun path and a row of hills.
  TCanvas canvas(Width, Height);
  const double horizon = Height * 0.62;
  const std::vector<TColour> bands = {Rgb(0x2B1B54), Rgb(0x44206A), Rgb(0x6A2478), Rgb(0x962B7E),
                                      Rgb(0xC23A78), Rgb(0xE25A6A), Rgb(0xF5825C), Rgb(0xFFB058),
                                      Rgb(0xFFD870)};
  canvas.Paint(0, 0, Width, Height, [&](double x, double y) {
    if (y < horizon) {
      double t = y / horizon;
      int band = std::min(int(bands.size()) - 1, int(std::pow(t, 1.6) * bands.size()));
      return bands[band];
    }
    double s = (y - horizon) / (Height - horizon);
    TColour sea = Mix(Rgb(0x3A1E64), Rgb(0x120C2E), s);
    double stripe = std::fmod((y - horizon) / (4 + 30 * s), 1.0);
    double width = 300 + 500 * s + 40 * std::sin(y * 0.37);
    if (std::abs(x - 960) < width * (stripe < 0.45 ? 1.0 : 0.0))
      sea = Mix(sea, Rgb(0xFF9A5C), 0.75 - 0.5 * s);
    return sea;
  });
  // Flat-topped retro sun sinking into the sea.
  canvas.Fill(TShape{Ellipse(960, horizon, 250, 250)}, [&](double, double y) {
    TColour c = Mix(Rgb(0xFFF07A), Rgb(0xFF4C7A), Clamp01((y - (horizon - 250)) / 250));
    double row = (horizon - y) / 250;
    bool gap = row < 0.45 && std::fmod((horizon - y), 34.0) < 12 * (1 - row / 0.45);
    return (y > horizon || gap) ? TColour{0, 0, 0, 0} : c;
  });
  // Mountains on both sides, two layers.
  for (int layer = 0; layer < 2; ++layer) {
    TPath ridge = {{0, horizon + 1}};
    for (int x = 0; x <= Width; x += 8) {
      double side = std::pow(std::abs(x - 960) / 960.0, 1.5);
      double height = (layer == 0 ? 260 : 160) * side * (0.55 + 0.45 * Fbm(x / 180.0, layer * 5.0, 4, 401 + layer));
      ridge.push_back({double(x), horizon - height});
    }
    ridge.push_back({double(Width), horizon + 1});
    canvas.Fill(ridge, layer == 0 ? Rgb(0x5A2A6E) : Rgb(0x2C1646));
  }
  return canvas;
}

TCanvas PaintNight() {
  TCanvas canvas(Width, Height);
  const double horizon = Height * (1 - 0.33);
  const double moonX = 560, moonY = 250, moonR = 70;
  canvas.Paint(0, 0, Width, Height, [&](double x, double y) {
    if (y < horizon) {
      double t = (horizon - y) / horizon;
      TColour sky = Gradient({{0.0, Rgb(0x2A3A6A)}, {0.25, Rgb(0x17224A)}, {0.7, Rgb(0x0B1130)}, {1.0, Rgb(0x05081A)}}, t);
      // A faint band of the galaxy across the sky.
      double band = std::exp(-std::pow((y - (120 + x * 0.22)) / 110, 2));
      double dust = Fbm(x / 90, y / 90, 5, 611);
      sky = Mix(sky, Rgb(0x5A6A9A), band * SmoothStep(0.35, 0.8, dust) * 0.45);
      // Stars of different brightness; a few large ones get a soft halo.
      for (int layer = 0; layer < 2; ++layer) {
        double cell = layer == 0 ? 14 : 60;
        int cx = int(std::floor(x / cell)), cy = int(std::floor(y / cell));
        std::uint32_t seed = 620 + 10 * layer;
        if (Hash2(cx, cy, seed) < (layer == 0 ? 0.30 + band * 0.4 : 0.12)) {
          double sx = (cx + 0.2 + 0.6 * Hash2(cx, cy, seed + 1)) * cell;
          double sy = (cy + 0.2 + 0.6 * Hash2(cx, cy, seed + 2)) * cell;
          double r2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
          double brightness = layer == 0 ? 0.25 + 0.5 * Hash2(cx, cy, seed + 3) : 1.0;
          double size = layer == 0 ? 0.6 : 1.6;
          double glow = std::exp(-r2 / size) + (layer == 1 ? 0.25 * std::exp(-r2 / 40) : 0);
          TColour tone = Hash2(cx, cy, seed + 4) < 0.3 ? Rgb(0xBFD4FF) : Rgb(0xFFF2DA);
          sky = Mix(sky, tone, Clamp01(brightness * glow * SmoothStep(0.02, 0.2, t)));
        }
      }
      // The moon's light in the air.
      double d = std::hypot(x - moonX, y - moonY);
      sky = Mix(sky, Rgb(0x9AAAD8), 0.35 * std::exp(-std::pow(d / 260, 2)));
      return sky;
    }
    double s = (y - horizon) / (Height - horizon);
    TColour sea = Mix(Rgb(0x1A2650), Rgb(0x040818), std::pow(s, 0.7));
    double ripple = Fbm(x / (30 + 160 * s) + 5, (y - horizon) / (1.3 + 8 * s), 5, 641);
    double path = std::exp(-std::pow((x - moonX) / (60 + 300 * s), 2));
    double glint = SmoothStep(0.55, 0.7, ripple);
    sea = Mix(sea, Rgb(0xDDE6FF), path * glint * 0.8 + glint * 0.06);
    return sea;
  });
  // The moon with darker seas on its face.
  canvas.Fill(TShape{Ellipse(moonX, moonY, moonR, moonR)}, [&](double x, double y) {
    double maria = Fbm(x / 28, y / 28, 4, 651);
    double limb = std::hypot(x - moonX, y - moonY) / moonR;
    TColour c = Mix(Rgb(0xF4F1E4), Rgb(0xB8BCC8), SmoothStep(0.5, 0.7, maria) * 0.8);
    return Scaled(c, 1 - 0.25 * limb * limb);
  });
  return canvas;
}
