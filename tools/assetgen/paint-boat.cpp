// The ships. The big one is a five-masted barque sailing to the right: square
// sails on four masts, a spanker on the aftmost, jibs on the bowsprit. Heights
// below are measured upward from the picture's lower edge, as the boat layer
// places them; the hull's painted waterline is where the water layer's surface
// crosses it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "noise.hpp"
#include "pixelfont.hpp"
#include "pictures.hpp"

namespace {

constexpr int BoatWidth = 5855, BoatHeight = 1111;

// A point given with its height above the lower edge.
TPoint P(double x, double up) { return {x, BoatHeight - up}; }
double Up(double y) { return BoatHeight - y; }

// The top of the hull's side, low amidships and rising to bow and stern.
double Sheer(double x) { return 652 + 1.44e-5 * (x - 2700) * (x - 2700); }

const double MastX[5] = {1150, 2000, 2850, 3700, 4450};
const double MastTop[5] = {1056, 1082, 1090, 1082, 1066};
const TColour Rope = WithAlpha(Rgb(0x1C1418), 0.92);
const TColour Spar = Rgb(0x3A281C);

TPath HullOutline() {
  TPath hull;
  for (double x = 240; x <= 5190; x += 20) hull.push_back(P(x, Sheer(x)));
  AddCubic(hull, P(5120, 540), P(5020, 320), P(4780, 215));  // raked stem
  AddCubic(hull, P(4620, 176), P(4420, 165), P(4100, 165));  // forefoot
  hull.push_back(P(900, 165));                               // keel
  AddCubic(hull, P(600, 172), P(430, 280), P(340, 440));     // counter
  hull.push_back(P(275, 530));                               // transom
  return hull;
}

TColour HullColour(double x, double y) {
  double up = Up(y), top = Sheer(x), below = top - up;
  if (up < BoatWaterline) {
    // Red below the waterline, darker toward the keel.
    return Mix(Rgb(0x7E2A26), Rgb(0x3A1416), SmoothStep(BoatWaterline, 165, up));
  }
  if (up < BoatWaterline + 10) return Rgb(0xE6DCC8);  // boot-top line
  if (below < 7) return Rgb(0x6A4630);                // rail cap
  if (below > 22 && below < 30) return Rgb(0xD2A24E);  // gold stripes
  if (below > 232 && below < 238) return Rgb(0xB88A44);
  if (below > 78 && below < 118) {
    // Painted band with dark gun ports.
    bool port = x > 1100 && x < 4700 && std::fmod(x - 1100, 150) < 38 && below > 85 && below < 111;
    return port ? Rgb(0x1A1418) : Mix(Rgb(0xE2CFA6), Rgb(0xB8A27E), SmoothStep(78, 118, below) * 0.5);
  }
  TColour side = Mix(Rgb(0x3E3244), Rgb(0x231C2C), SmoothStep(0, 260, below));
  // Planks follow the sheer.
  if (std::fmod(below, 24.0) < 2.2) side = Scaled(side, 0.72);
  // Warm light from the low sun ahead on the bow.
  return Mix(side, Rgb(0x7A4A4A), 0.35 * SmoothStep(3600, 5200, x));
}

TColour MastColour(double x, double centre, double halfWidth) {
  double t = Clamp01((x - centre + halfWidth) / (2 * halfWidth));
  return Mix(Rgb(0x3A2618), Rgb(0x9A6A42), SmoothStep(0.4, 1.0, t));
}

void DrawMast(TCanvas& canvas, double x, double bottom, double top) {
  TPath mast = {P(x - 13, bottom), P(x + 13, bottom), P(x + 7, top), P(x - 7, top)};
  canvas.Fill(mast, [x](double px, double) { return MastColour(px, x, 13); });
  canvas.Fill(Ellipse(x, Up(top + 4), 10, 10), Rgb(0xC89A4A));  // truck
  // Fighting top, where the lower mast ends.
  TPath platform = {P(x - 46, 862), P(x + 46, 862), P(x + 36, 878), P(x - 36, 878)};
  canvas.Fill(platform, Spar);
}

void DrawYard(TCanvas& canvas, double x, double up, double halfWidth) {
  TPath yard = {P(x - halfWidth - 18, up - 3), P(x + halfWidth + 18, up - 3), P(x + halfWidth + 26, up + 2),
                P(x + halfWidth + 18, up + 7), P(x - halfWidth - 18, up + 7), P(x - halfWidth - 26, up + 2)};
  canvas.Fill(yard, Spar);
  // The footrope sags below the yard.
  TPath rope = {P(x - halfWidth - 14, up - 2)};
  AddQuadratic(rope, P(x, up - 34), P(x + halfWidth + 14, up - 2), 20);
  canvas.Fill(Stroke(rope, 3), WithAlpha(Rope, 0.7));
}

// Sail cloth: lit from the right, seams, a reef band, shadow in its belly.
TShader ClothShader(double left, double right, double top, double bottom, double seamAngle) {
  return [=](double x, double y) {
    double u = Clamp01((x - left) / (right - left)), v = Clamp01((Up(y) - bottom) / (top - bottom));
    TColour cloth = Mix(Rgb(0xB8A08C), Rgb(0xFBEBD0), SmoothStep(0.0, 1.0, u * 0.8 + v * 0.35));
    double belly = std::exp(-std::pow((u - 0.45) / 0.35, 2)) * std::exp(-std::pow((v - 0.25) / 0.3, 2));
    cloth = Mix(cloth, Rgb(0x9A7E78), belly * 0.35);
    double seam = std::fmod(x + seamAngle * Up(y) + 4000, 36.0);
    if (seam < 2.4) cloth = Scaled(cloth, 0.88);
    if (v > 0.80 && v < 0.84) cloth = Scaled(cloth, 0.85);
    if (v > 0.95) cloth = Scaled(cloth, 0.82);  // shadow under the yard
    cloth = Mix(cloth, Rgb(0xFFB27A), 0.12);   // the sunset's warmth
    return cloth;
  };
}

void DrawSquareSail(TCanvas& canvas, double x, double yard, double foot, double halfWidth) {
  double footHalf = halfWidth * 1.04;
  TPath sail = {P(x - halfWidth, yard), P(x + halfWidth, yard)};
  AddQuadratic(sail, P(x + footHalf + 22, (yard + foot) / 2), P(x + footHalf, foot), 16);
  AddQuadratic(sail, P(x + 30, foot + (yard - foot) * 0.22), P(x - footHalf, foot), 24);
  AddQuadratic(sail, P(x - footHalf + 14, (yard + foot) / 2), P(x - halfWidth, yard), 16);
  canvas.Fill(sail, ClothShader(x - footHalf, x + footHalf, yard, foot, 0));
  // Reef points: short ties along the reef band.
  for (double px = x - halfWidth + 20; px < x + halfWidth - 10; px += 28) {
    double up = foot + (yard - foot) * 0.82;
    canvas.Fill(Segment(P(px, up + 2), P(px + 2, up - 12), 3), WithAlpha(Rgb(0x6A5448), 0.8));
  }
  DrawYard(canvas, x, yard, halfWidth);
}

void DrawTriangleSail(TCanvas& canvas, TPoint head, TPoint tack, TPoint clew, double leechBulge, double footSag) {
  TPath sail = {head};
  AddQuadratic(sail, {(head.X + tack.X) / 2, (head.Y + tack.Y) / 2}, tack, 4);  // luff on the stay
  AddQuadratic(sail, {(tack.X + clew.X) / 2, (tack.Y + clew.Y) / 2 + footSag}, clew, 16);
  AddQuadratic(sail, {(clew.X + head.X) / 2 - leechBulge, (clew.Y + head.Y) / 2 - leechBulge * 0.3}, head, 20);
  double left = std::min({head.X, tack.X, clew.X}), right = std::max({head.X, tack.X, clew.X});
  double top = Up(std::min({head.Y, tack.Y, clew.Y})), bottom = Up(std::max({head.Y, tack.Y, clew.Y}));
  canvas.Fill(sail, ClothShader(left, right, top, bottom, 0.6));
}

void DrawLine(TCanvas& canvas, TPoint a, TPoint b, double width = 4, TColour colour = Rope) {
  canvas.Fill(Segment(a, b, width), colour);
}

// A streamer flying aft from a mast top.
void DrawPennant(TCanvas& canvas, double x, double up, double length, double width, double phase) {
  TPath upper, lower;
  for (int i = 0; i <= 40; ++i) {
    double t = i / 40.0;
    double centre = up - 14 * t + 12 * std::sin(2 * M_PI * (1.4 * t + phase)) * t;
    double half = width / 2 * (1 - t) + 1;
    upper.push_back(P(x - length * t, centre + half));
    lower.push_back(P(x - length * t, centre - half));
  }
  TPath pennant = upper;
  pennant.insert(pennant.end(), lower.rbegin(), lower.rend());
  canvas.Fill(pennant, [&](double px, double) {
    double ripple = std::sin(2 * M_PI * (1.4 * (x - px) / length + phase) + 0.8);
    return Scaled(Rgb(0xD2343E), 0.82 + 0.18 * ripple);
  });
}

// The ensign on its staff at the stern: a golden sun over a wave on teal.
void DrawEnsign(TCanvas& canvas) {
  DrawLine(canvas, P(262, 730), P(206, 908), 8, Spar);
  const double anchorX = 214, top = 902, height = 104, length = 190;
  auto wave = [&](double t) { return 10 * std::sin(2 * M_PI * (1.1 * t + 0.2)) * t; };
  TPath flag;
  for (int i = 0; i <= 30; ++i) flag.push_back(P(anchorX - length * i / 30.0, top + wave(i / 30.0) - 6 * i / 30.0));
  for (int i = 30; i >= 0; --i) flag.push_back(P(anchorX - length * i / 30.0, top - height + wave(i / 30.0) - 6 * i / 30.0));
  canvas.Fill(flag, [&](double x, double y) {
    double t = (anchorX - x) / length;
    double v = (Up(y) - (top - height + wave(t) - 6 * t)) / height;
    TColour c = Rgb(0x1E6E78);
    if (std::hypot((t - 0.38) * length, (v - 0.6) * height) < 24) c = Rgb(0xF2C14E);
    if (std::abs(v - 0.25 - 0.05 * std::sin(t * 18)) < 0.06) c = Rgb(0xF4F0E4);
    return Scaled(c, 0.84 + 0.16 * std::sin(2 * M_PI * (1.1 * t + 0.2) + 1.2));
  });
}

void DrawLantern(TCanvas& canvas, double x, double up) {
  canvas.Paint(int(x - 60), int(Up(up) - 60), int(x + 60), int(Up(up) + 60), [&](double px, double py) {
    double r = std::hypot(px - x, py - Up(up));
    return WithAlpha(Rgb(0xFFC864), 0.55 * std::exp(-r * r / (2 * 18.0 * 18.0)) * (1 - SmoothStep(40, 60, r)));
  });
  canvas.Fill(Rectangle(x - 9, Up(up + 14), x + 9, Up(up - 14)), Rgb(0x2A1E18));
  canvas.Fill(Rectangle(x - 6, Up(up + 10), x + 6, Up(up - 10)), Rgb(0xFFE4A0));
}

void DrawWindow(TCanvas& canvas, double x, double up, double halfWidth, double halfHeight) {
  canvas.Fill(Rectangle(x - halfWidth - 4, Up(up + halfHeight + 4), x + halfWidth + 4, Up(up - halfHeight - 4)),
              Rgb(0xB08A4A));
  canvas.Fill(Rectangle(x - halfWidth, Up(up + halfHeight), x + halfWidth, Up(up - halfHeight)),
              [&](double, double py) { return Mix(Rgb(0xFFE6A0), Rgb(0xF0A050), Clamp01((py - Up(up + halfHeight)) / (2 * halfHeight))); });
}

void DrawPorthole(TCanvas& canvas, double x, double up) {
  canvas.Fill(Ellipse(x, Up(up), 16, 16), Rgb(0xB8893E));
  canvas.Fill(Ellipse(x, Up(up), 11, 11), [&](double px, double py) {
    double r = std::hypot(px - x, py - Up(up)) / 11;
    return Mix(Rgb(0xFFF0B8), Rgb(0xF09848), r);
  });
}

void DrawAnchor(TCanvas& canvas, double x, double up) {
  TColour iron = Rgb(0x221A20);
  DrawLine(canvas, P(x, up), P(x, up - 90), 10, iron);
  DrawLine(canvas, P(x - 26, up - 14), P(x + 26, up - 14), 8, iron);
  TPath arms = {P(x - 40, up - 66)};
  AddQuadratic(arms, P(x, up - 118), P(x + 40, up - 66), 16);
  canvas.Fill(Stroke(arms, 9), iron);
  canvas.Fill(Ellipse(x, Up(up + 8), 9, 9), iron);
  canvas.Fill(Ellipse(x, Up(up + 8), 4, 4), TColour{0, 0, 0, 0});
}

void DrawWheel(TCanvas& canvas, double x, double up) {
  TColour wood = Rgb(0x5A3A26);
  for (int i = 0; i < 8; ++i) {
    double a = M_PI * i / 4;
    DrawLine(canvas, P(x, up), P(x + 38 * std::cos(a), up + 38 * std::sin(a)), 5, wood);
  }
  TPath rim;
  for (int i = 0; i <= 48; ++i) rim.push_back(P(x + 28 * std::cos(M_PI * i / 24), up + 28 * std::sin(M_PI * i / 24)));
  canvas.Fill(Stroke(rim, 6), wood);
  DrawLine(canvas, P(x, up - 10), P(x, Sheer(x) + 40), 10, wood);
}

}  // namespace

TCanvas PaintBoat() {
  TCanvas canvas(BoatWidth, BoatHeight);
  const double courseYard = 860, courseFoot = 730, topYard = 965, topFoot = 870, gallantFoot = 974;

  // Rigging behind the sails: stays between the masts and backstays.
  for (int i = 0; i < 4; ++i) DrawLine(canvas, P(MastX[i], MastTop[i] - 12), P(MastX[i + 1] - 10, 870));
  for (int i = 1; i < 4; ++i) DrawLine(canvas, P(MastX[i], MastTop[i] - 20), P(MastX[i] + 60, 965), 3);
  for (int i = 0; i < 5; ++i) DrawLine(canvas, P(MastX[i], MastTop[i] - 6), P(MastX[i] - 520, Sheer(MastX[i] - 520) + 4), 3);

  for (int i = 0; i < 5; ++i) DrawMast(canvas, MastX[i], Sheer(MastX[i]) - 10, MastTop[i]);

  // Lower shrouds down to the rail.
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) {
      double foot = MastX[i] - 30 - 42 * k;
      DrawLine(canvas, P(MastX[i] - 6, 858), P(foot, Sheer(foot) + 2), 3.5);
      DrawLine(canvas, P(MastX[i] - 4, 1020), P(MastX[i] - 40 + 12 * k, 878), 3);
    }

  // Spanker and gaff topsail on the aftmost mast.
  {
    double x = MastX[0];
    TPath spanker = {P(x - 10, 985), P(610, 1024)};
    AddQuadratic(spanker, P(470, 880), P(440, 752), 24);
    AddQuadratic(spanker, P(800, 740), P(x - 10, 764), 16);
    canvas.Fill(spanker, ClothShader(440, x, 1024, 740, 0.15));
    DrawLine(canvas, P(x, 988), P(590, 1030), 12, Spar);  // gaff
    DrawLine(canvas, P(x, 760), P(410, 746), 13, Spar);   // boom
    DrawTriangleSail(canvas, P(x - 10, MastTop[0] - 14), P(x - 12, 996), P(700, 1032), 10, 6);
  }

  // Bowsprit and jib-boom, with the jibs on their stays.
  auto bowsprit = [](double x) { return 730 + (x - 5100) * 0.17; };
  DrawLine(canvas, P(5080, bowsprit(5080)), P(5620, bowsprit(5620)), 24, Spar);
  DrawLine(canvas, P(5500, bowsprit(5500) + 4), P(5846, bowsprit(5846) + 4), 13, Spar);
  DrawLine(canvas, P(5600, bowsprit(5600) - 8), P(5128, 570), 5);  // bobstay
  const double stayTop[3] = {1066, 968, 872}, stayEnd[3] = {5820, 5580, 5350};
  for (int k = 2; k >= 0; --k) {
    TPoint top = P(MastX[4], stayTop[k]), end = P(stayEnd[k], bowsprit(stayEnd[k]) + 4);
    auto along = [&](double t) { return TPoint{top.X + (end.X - top.X) * t, top.Y + (end.Y - top.Y) * t}; };
    double clewX = 4960 + 150 * (2 - k);
    DrawTriangleSail(canvas, along(0.12), along(0.95), P(clewX, Sheer(clewX) + 60 + 8 * (2 - k)), 24, 10);
    DrawLine(canvas, top, end, 3.5);
  }

  // Square sails on the four forward masts.
  const double scale[5] = {0, 0.96, 1.0, 1.0, 0.95};
  for (int i = 1; i < 5; ++i) {
    double x = MastX[i];
    DrawSquareSail(canvas, x, courseYard, courseFoot + (Sheer(x) - 652) * 0.6, 395 * scale[i]);
    DrawSquareSail(canvas, x, topYard, topFoot, 350 * scale[i]);
    DrawSquareSail(canvas, x, MastTop[i] - 26, gallantFoot, 290 * scale[i]);
  }

  // The hull and what is built on it.
  canvas.Fill(HullOutline(), HullColour);
  {
    // Raised poop deck with the stern gallery, and the forecastle.
    TPath poop = {P(240, Sheer(240) - 4), P(246, 812), P(1040, 782), P(1090, Sheer(1090) - 4)};
    canvas.Fill(poop, [](double x, double y) {
      double up = Up(y);
      double top = 812 - (x - 246) * 30 / 794;
      if (top - up < 7) return Rgb(0x6A4630);
      if (top - up > 18 && top - up < 25) return Rgb(0xD2A24E);
      return Mix(Rgb(0x3E3244), Rgb(0x2A2232), SmoothStep(0, 60, top - up));
    });
    for (double x = 330; x < 980; x += 92) DrawWindow(canvas, x, 752 - (x - 246) * 30 / 794, 18, 14);
    TPath forecastle = {P(4600, Sheer(4600) - 4), P(4660, Sheer(4660) + 34), P(5196, Sheer(5196) + 40), P(5190, Sheer(5190) - 4)};
    canvas.Fill(forecastle, [](double x, double y) {
      double below = Sheer(x) + 38 - Up(y);
      if (below < 7) return Rgb(0x6A4630);
      return Mix(Rgb(0x3E3244), Rgb(0x2A2232), SmoothStep(0, 40, below));
    });
  }
  for (double x = 1060; x < 4700; x += 230) DrawPorthole(canvas, x, Sheer(x) - 176);
  // Deck houses between the masts, their windows lit.
  for (double x : {2300.0, 3180.0}) {
    double base = Sheer(x) - 2;
    canvas.Fill(Rectangle(x, Up(base + 58), x + 300, Up(base)), Rgb(0x6A4630));
    canvas.Fill(Rectangle(x - 8, Up(base + 66), x + 308, Up(base + 56)), Rgb(0x3A281C));
    for (double w = x + 40; w < x + 280; w += 70) DrawWindow(canvas, w, base + 30, 14, 12);
  }
  DrawWheel(canvas, 760, Sheer(760) + 150);
  DrawLantern(canvas, 268, 846);
  DrawAnchor(canvas, 4990, Sheer(4990) - 40);
  // Name board on the bow and gilded scrollwork under the bowsprit.
  DrawText(canvas, "TOLVANE", 4700, int(Up(Sheer(4700) - 36)), 5, Rgb(0xE4B454));
  TPath scroll = {P(4930, Sheer(4930) - 18)};
  AddCubic(scroll, P(5050, Sheer(5050) - 40), P(5150, Sheer(5150) - 10), P(5205, Sheer(5205) + 6));
  canvas.Fill(Stroke(scroll, 7), Rgb(0xD2A24E));
  canvas.Fill(Ellipse(5196, Up(Sheer(5196) + 8), 16, 16), Rgb(0xD2A24E));
  canvas.Fill(Ellipse(5196, Up(Sheer(5196) + 8), 8, 8), Rgb(0x8A6228));

  // Flags last, in front of everything aloft.
  for (int i = 0; i < 5; ++i) DrawPennant(canvas, MastX[i] - 4, MastTop[i] - 4, 180 + 30 * (i % 2), 24, 0.13 * i);
  DrawEnsign(canvas);
  return canvas;
}

TCanvas PaintOldBoat() {
  // A strip of 18 frames of a small sailing dinghy rocking on a swell.
  const int width = 3649, height = 203, frames = 18;
  TCanvas canvas(width, height);
  for (int f = 0; f < frames; ++f) {
    double cx = (f + 0.5) * width / frames, cy = 150;
    double angle = 0.12 * std::sin(2 * M_PI * f / frames), lift = 5 * std::cos(2 * M_PI * f / frames);
    auto at = [&](double x, double y) {
      double c = std::cos(angle), s = std::sin(angle);
      return TPoint{cx + x * c - y * s, cy - lift + x * s + y * c};
    };
    TPath hull = {at(-85, -8), at(90, -12)};
    AddQuadratic(hull, at(70, 32), at(20, 34), 12);
    hull.push_back(at(-60, 30));
    AddQuadratic(hull, at(-84, 24), at(-85, -8), 8);
    canvas.Fill(hull, [](double, double y) { return Mix(Rgb(0xB04A2A), Rgb(0x6A2418), Clamp01((y - 130) / 60)); });
    canvas.Fill(Segment(at(-86, -10), at(91, -14), 5), Rgb(0xF0E0C0));
    canvas.Fill(Segment(at(0, -10), at(0, -140), 6), Rgb(0x4A3020));
    TPath sail = {at(-6, -134), at(-6, -20), at(-72, -22)};
    canvas.Fill(sail, Rgb(0xF6ECD8));
    TPath jib = {at(6, -126), at(62, -18), at(8, -20)};
    canvas.Fill(jib, Rgb(0xE8DCC4));
    TPath flag = {at(0, -140), at(-26, -134), at(0, -128)};
    canvas.Fill(flag, Rgb(0xD2343E));
  }
  return canvas;
}
