// The ships. The big one is a four-masted barque sailing to the right, toward
// the low sun: six square sails on each of the three forward masts, staysails
// between the masts, a spanker and gaff topsail on the jigger mast aft and four
// jibs on the bowsprit. It fills the middle
// half of its wide picture, so that it is seen whole as it crosses the window.
// Heights below are measured upward from the picture's lower edge, as the boat
// layer places them; the hull's painted waterline is where the water layer's
// surface crosses it. The sun stands ahead and above, behind the cloth: the
// sails glow through toward it and their sun-facing edges catch a rim of light.
// Every line is at least three texels wide, as the picture is drawn at half
// size and turned.
#include <algorithm>
#include <cmath>
#include <vector>

#include "noise.hpp"
#include "pictures.hpp"

namespace {

constexpr int BoatWidth = 5855, BoatHeight = BoatPictureHeight;
constexpr double Waterline = BoatWaterline;
constexpr double Stern = 1560, Stem = 3985, Middle = 2760;

// A point given with its height above the lower edge.
TPoint P(double x, double up) { return {x, BoatHeight - up}; }
double Up(double y) { return BoatHeight - y; }
// The window row where a texel `up` above the picture's lower edge shows, the ship at rest.
double WindowRow(double up) { return DesignHeight - BoatBottomDesign - up / 2; }

// The top of the hull's side: low amidships, 230 texels above the waterline, so
// that the painted band stays clear of the water at its highest swing (150
// texels above the waterline, and its crests), rising to bow and stern.
double Sheer(double x) { return Waterline + 230 + 2.6e-5 * (x - Middle) * (x - Middle); }

struct TMast {
  double X, Top, Scale;
};
// Jigger, mizzen, main and fore.
const TMast Masts[4] = {{2020, 1012, 0.84}, {2500, 1074, 0.95}, {2990, 1098, 1.0}, {3480, 1080, 0.96}};

// The six square sails of a mast as fractions of its height above the deck
// (foot, head) and their half-widths at the head before the mast's scale.
struct TTier {
  double Foot, Head, HalfWidth;
};
const TTier Tiers[6] = {{0.08, 0.255, 222}, {0.272, 0.405, 206}, {0.415, 0.545, 188},
                        {0.557, 0.685, 160}, {0.697, 0.805, 130}, {0.817, 0.905, 100}};

const TColour Rope = WithAlpha(Rgb(0x120A10), 0.94);
const TColour Spar = Rgb(0x160C12);
const TColour RimLight = Rgb(0xFFCF86);

double Deck(double x) { return Sheer(x) - 10; }
double TierUp(const TMast& mast, double fraction) { return Deck(mast.X) + (mast.Top - Deck(mast.X)) * fraction; }

// A stay from mast i forward and down to the mast ahead: the upper one from the
// masthead to the crosstrees ahead, the lower one from the crosstrees to the deck.
struct TStay {
  TPoint From, To;
  TPoint At(double t) const { return {From.X + (To.X - From.X) * t, From.Y + (To.Y - From.Y) * t}; }
};
TStay StayAhead(int i, bool upper) {
  const TMast &aft = Masts[i], &ahead = Masts[i + 1];
  if (upper) return {P(aft.X, aft.Top - 10), P(ahead.X - 6, TierUp(ahead, 0.552))};
  return {P(aft.X, TierUp(aft, 0.552)), P(ahead.X - 8, Deck(ahead.X) + 30)};
}

TPath HullOutline() {
  TPath hull;
  for (double x = Stern; x <= Stem; x += 20) hull.push_back(P(x, Sheer(x)));
  hull.push_back(P(Stem, Sheer(Stem)));
  AddCubic(hull, P(Stem - 30, 330), P(Stem - 90, 140), P(Stem - 240, 78));  // raked stem
  AddCubic(hull, P(Stem - 330, 64), P(Stem - 420, 62), P(Stem - 560, 62));  // forefoot
  hull.push_back(P(1900, 62));                                            // keel
  AddCubic(hull, P(1760, 66), P(1680, 150), P(1650, 250));                 // run
  AddCubic(hull, P(1630, 310), P(1590, 345), P(1566, 372));                // counter
  return hull;
}

// Where the hull's outline crosses a height, at the bow or at the stern.
double HullEnd(double up, bool bow) {
  TPath hull = HullOutline();
  double best = bow ? -1e9 : 1e9;
  for (std::size_t i = 0; i < hull.size(); ++i) {
    TPoint a = hull[i], b = hull[(i + 1) % hull.size()];
    double ua = Up(a.Y), ub = Up(b.Y);
    if ((ua - up) * (ub - up) > 0 || ua == ub) continue;
    double x = a.X + (b.X - a.X) * (up - ua) / (ub - ua);
    best = bow ? std::max(best, x) : std::min(best, x);
  }
  return best;
}

// The side in the shade of the sun ahead: seen against the light it is a deep
// violet-brown, its planks, painted band, ports and gold stripe only faint
// shapes in the dark; the rail cap and the bow's flare catch the sun. The hull
// ends sharply at the waterline in a thin line of shadow: below it lies the
// water with the hull's reflection, never a pale shape of the hull under the
// surface.
TColour HullColour(double x, double y) {
  double up = Up(y), below = Sheer(x) - up;
  double bowward = SmoothStep(2400, Stem, x);
  // The painted bands follow the sheer, each edge graded over three texels, so
  // that they stay smooth lines when the picture is drawn at half size and rolled.
  auto band = [below](double from, double to) {
    return SmoothStep(from - 1.5, from + 1.5, below) * (1 - SmoothStep(to - 1.5, to + 1.5, below));
  };
  double plank = std::fmod(below + 1000, 16.0);
  TColour c = Mix(Rgb(0x1A1220), Rgb(0x0A0710), SmoothStep(0, 150, below));
  c = Scaled(c, 1 - 0.12 * SmoothStep(0, 1.5, plank) * (1 - SmoothStep(3, 4.5, plank)));  // planks
  c = Mix(c, Rgb(0x2A1820), 0.35 * bowward);
  c = Mix(c, Rgb(0x2C2026), 0.6 * band(84, 88));  // thin moulding
  // Painted band with dark ports, dim in the shade.
  double along = std::fmod(x - 1900 + 9600, 96.0);
  double port = SmoothStep(1900, 1902, x) * (1 - SmoothStep(3798, 3800, x)) * band(33, 49) *
                SmoothStep(0, 1.5, along) * (1 - SmoothStep(28.5, 30, along));
  TColour painted = Mix(Rgb(0x1E1624), Rgb(0x2E2020), 0.4 * bowward);
  c = Mix(c, Mix(painted, Rgb(0x120C12), port), band(28, 54));
  c = Mix(c, Rgb(0x4A3424), 0.6 * band(15, 20));  // gold stripe
  c = Mix(c, Rgb(0x120C14), band(6, 9));
  c = Mix(c, Mix(Rgb(0x5A3428), RimLight, 0.45 + 0.5 * bowward), 1 - SmoothStep(4.5, 7.5, below));  // rail cap in the sun
  c = Mix(c, Rgb(0x120C18), SmoothStep(Waterline + 40, Waterline, up));  // darkest at the water
  c = Mix(c, Rgb(0x06040A), 1 - SmoothStep(Waterline + 3, Waterline + 6, up));  // the shadow where it meets it
  return WithAlpha(c, SmoothStep(Waterline - 1.5, Waterline + 1.5, up));
}

TColour MastColour(double x, double centre, double halfWidth) {
  double t = Clamp01((x - centre + halfWidth) / (2 * halfWidth));
  return Mix(Rgb(0x1A1016), Rgb(0x7A4A2C), SmoothStep(0.6, 1.0, t));  // lit on its sunward side
}

void DrawMast(TCanvas& canvas, const TMast& mast) {
  double bottom = Deck(mast.X) - 4, x = mast.X;
  TPath pole = {P(x - 11, bottom), P(x + 11, bottom), P(x + 4, mast.Top), P(x - 4, mast.Top)};
  canvas.Fill(pole, [x](double px, double) { return MastColour(px, x, 11); });
  canvas.Fill(Ellipse(x, Up(mast.Top + 5), 7, 7), Rgb(0xC89A4A));  // truck
  // Tops and crosstrees where the mast's pieces meet.
  for (double fraction : {0.262, 0.552}) {
    double up = TierUp(mast, fraction);
    double half = fraction < 0.4 ? 40 : 28;
    canvas.Fill(TPath{P(x - half, up - 4), P(x + half, up - 4), P(x + half - 8, up + 6), P(x - half + 8, up + 6)}, Spar);
  }
}

// Thick spars get a soft edge of a texel and a half each side, so that they keep
// a smooth outline when the picture is drawn at half size and rolled.
void DrawLine(TCanvas& canvas, TPoint a, TPoint b, double width = 4, TColour colour = Rope) {
  if (width >= 7) canvas.Fill(Segment(a, b, width + 3), WithAlpha(colour, 0.45 * colour.A));
  canvas.Fill(Segment(a, b, width), colour);
}

void DrawYard(TCanvas& canvas, double x, double up, double halfWidth, double thickness) {
  TPath yard = {P(x - halfWidth - 10, up - thickness / 2), P(x + halfWidth + 10, up - thickness / 2),
                P(x + halfWidth + 16, up), P(x + halfWidth + 10, up + thickness / 2),
                P(x - halfWidth - 10, up + thickness / 2), P(x - halfWidth - 16, up)};
  canvas.Fill(yard, Spar);
  canvas.Fill(Segment(P(x + halfWidth * 0.2, up + thickness / 2 - 1), P(x + halfWidth + 12, up + thickness / 2 - 1), 3),
              WithAlpha(RimLight, 0.7));
  // The footrope sags below the yard.
  TPath rope = {P(x - halfWidth - 8, up - 2)};
  AddQuadratic(rope, P(x, up - 22), P(x + halfWidth + 8, up - 2), 16);
  canvas.Fill(Stroke(rope, 3), WithAlpha(Rope, 0.6));
}

// The colour that, laid at the given cover over what the canvas already holds
// at (x, y) in front of the plain dusk sky, looks like colour laid there at the
// cover look: thinner cloth, painted that much further from the sky, keeps its
// look against the sky and the rigging behind it, and lets more of the sun through.
TColour SeenAsBefore(const TCanvas& canvas, TColour colour, double look, double cover, double x, double y) {
  TColour held = canvas.Get(int(x), int(y));
  TColour behind = Mix(DuskSkyColour(WindowRow(Up(y))), held, held.A);
  double lift = look / cover;
  return {float(Clamp01(behind.R + lift * (colour.R - behind.R))),
          float(Clamp01(behind.G + lift * (colour.G - behind.G))),
          float(Clamp01(behind.B + lift * (colour.B - behind.B))), colour.A};
}

// Cloth seen against the sun behind it: the light comes through the canvas, so
// each sail is a dark umber glowing warm amber in its middle, brightest toward
// the sun (right and up), and darkens to aubergine toward its edges, where the
// bolt rope and the folds hold the light back. The seams are doubled cloth: a
// thin darker line with the light gathering beside it. The single cloth in a
// sail's middle lets a quarter of what lies behind through, so the sun's disc
// glows through the canvas as the ship passes before it; edges, seams and bands
// keep nearly all their cover, and the yard's shadow all of it. light below 1
// dims the glow of a sail in the shade of others.
TShader ClothShader(const TCanvas& canvas, double left, double right, double top, double bottom, double seamAngle,
                    double light = 1) {
  return [=, &canvas](double x, double y) {
    double u = Clamp01((x - left) / (right - left)), v = Clamp01((Up(y) - bottom) / (top - bottom));
    double du = (u - 0.56) / 0.5, dv = (v - 0.48) / 0.55;
    double glow = light * std::exp(-1.3 * (du * du + dv * dv)) * (0.8 + 0.2 * u);
    double seam = std::fmod(x + seamAngle * Up(y) + 4000, 34.0);
    double beside = std::exp(-std::pow((seam - 7) / 4, 2)) + std::exp(-std::pow((seam - 29) / 4, 2));
    glow = Clamp01(glow * (1 + 0.12 * beside));
    TColour cloth = Mix(Rgb(0x22121C), Rgb(0x6E3828), SmoothStep(0.1, 0.62, glow));
    cloth = Mix(cloth, Rgb(0xB8723C), SmoothStep(0.55, 1.0, glow));
    // The sail as it has always looked over the sky: this colour at this cover.
    double look = 0.95 - 0.1 * glow;
    double cover = 0.95 - 0.23 * SmoothStep(0.15, 0.65, glow);
    if (seam < 3) cloth = Scaled(cloth, 0.8), look += 0.04, cover = 0.93;
    if (v > 0.78 && v < 0.78 + 4 / std::max(top - bottom, 1.0)) cloth = Scaled(cloth, 0.8), look += 0.05, cover = 0.93;
    if (v > 0.94) cloth = Scaled(cloth, 0.7), look = cover = 1;  // in the yard's shadow
    return WithAlpha(SeenAsBefore(canvas, cloth, std::min(look, 1.0), cover, x, y), cover);
  };
}

// billow: how full the wind blows this sail, about 1; no two sails alike.
void DrawSquareSail(TCanvas& canvas, double x, double head, double foot, double headHalf, double footHalf,
                    double billow) {
  TPath sail = {P(x - headHalf, head), P(x + headHalf, head)};
  // The leech bellies out a little; the foot is cut in a shallow curve (the roach).
  AddQuadratic(sail, P(x + footHalf + 14 * billow, (head + foot) / 2), P(x + footHalf, foot), 16);
  AddQuadratic(sail, P(x + 20 * billow, foot + (head - foot) * 0.18 * billow), P(x - footHalf, foot), 24);
  AddQuadratic(sail, P(x - footHalf + 8 * billow, (head + foot) / 2), P(x - headHalf, head), 16);
  canvas.Fill(sail, ClothShader(canvas, x - footHalf, x + footHalf, head, foot, 0));
  // Rim light on the sunward leech and along the foot's sunward half.
  TPath leech = {P(x + headHalf, head)};
  AddQuadratic(leech, P(x + footHalf + 14 * billow, (head + foot) / 2), P(x + footHalf, foot), 16);
  canvas.Fill(Stroke(leech, 4), WithAlpha(RimLight, 0.9));
  TPath hem = {P(x + footHalf, foot)};
  AddQuadratic(hem, P(x + footHalf * 0.5 + 10, foot + (head - foot) * 0.06 * billow),
               P(x + 20 * billow, foot + (head - foot) * 0.09 * billow), 12);
  canvas.Fill(Stroke(hem, 3), WithAlpha(RimLight, 0.55));
  DrawYard(canvas, x, head, headHalf, headHalf > 150 ? 10 : 8);
}

// A three-cornered sail; the edge from head to tack, on its stay, faces the sun.
void DrawTriangleSail(TCanvas& canvas, TPoint head, TPoint tack, TPoint clew, double leechBulge, double footSag,
                      double light = 1, bool luffLit = true) {
  TPath sail = {head};
  AddQuadratic(sail, {(head.X + tack.X) / 2, (head.Y + tack.Y) / 2}, tack, 4);
  AddQuadratic(sail, {(tack.X + clew.X) / 2, (tack.Y + clew.Y) / 2 + footSag}, clew, 16);
  AddQuadratic(sail, {(clew.X + head.X) / 2 - leechBulge, (clew.Y + head.Y) / 2 - leechBulge * 0.3}, head, 20);
  double left = std::min({head.X, tack.X, clew.X}), right = std::max({head.X, tack.X, clew.X});
  double top = Up(std::min({head.Y, tack.Y, clew.Y})), bottom = Up(std::max({head.Y, tack.Y, clew.Y}));
  canvas.Fill(sail, ClothShader(canvas, left, right, top, bottom, 0.6, light));
  if (luffLit) canvas.Fill(Segment(head, tack, 4), WithAlpha(RimLight, 0.85));
}

// A streamer flying forward from a mast top: the wind comes from astern, as the
// sails' bellies show.
void DrawPennant(TCanvas& canvas, double x, double up, double length, double width, double phase) {
  TPath upper, lower;
  for (int i = 0; i <= 40; ++i) {
    double t = i / 40.0;
    double centre = up - 10 * t + 9 * std::sin(2 * M_PI * (1.4 * t + phase)) * t;
    double half = width / 2 * (1 - t) + 2;
    upper.push_back(P(x + length * t, centre + half));
    lower.push_back(P(x + length * t, centre - half));
  }
  TPath pennant = upper;
  pennant.insert(pennant.end(), lower.rbegin(), lower.rend());
  // A dark edge first, so that the deep red reads against the bright sun too.
  TPath edge = pennant;
  edge.push_back(pennant.front());
  canvas.Fill(Stroke(edge, 4), Rgb(0x240A12));
  canvas.Fill(pennant, [&](double px, double) {
    double ripple = std::sin(2 * M_PI * (1.4 * (px - x) / length + phase) + 0.8);
    return Scaled(Rgb(0x9A1A2A), 0.78 + 0.22 * ripple);
  });
}

// The ensign bent to its halyard just under the spanker gaff's peak, flying
// forward like the streamers: a golden sun over a wave on teal. The halyard
// runs from the peak down past the hoist to the taffrail, so the flag is seen
// to hang from the gaff and to stream from its hoist toward the bow.
void DrawEnsign(TCanvas& canvas, TPoint peak, TPoint belay) {
  const double height = 64, length = 122, drop = 16;
  auto hoistX = [&](double up) { return peak.X + (belay.X - peak.X) * (Up(peak.Y) - up) / (Up(peak.Y) - Up(belay.Y)); };
  const double top = Up(peak.Y) - drop, anchorX = hoistX(top - height / 2);
  DrawLine(canvas, peak, belay, 3);
  auto wave = [&](double t) { return 8 * std::sin(2 * M_PI * (1.1 * t + 0.2)) * t - 6 * t; };
  TPath flag;
  for (int i = 0; i <= 30; ++i) flag.push_back(P(anchorX + length * i / 30.0, top + wave(i / 30.0)));
  for (int i = 30; i >= 0; --i) flag.push_back(P(anchorX + length * i / 30.0, top - height + wave(i / 30.0)));
  // A dark edge first, as on the streamers, so that the flag stands off the
  // glowing spanker behind it.
  TPath edge = flag;
  edge.push_back(flag.front());
  canvas.Fill(Stroke(edge, 4), Rgb(0x0C1A20));
  canvas.Fill(flag, [&](double x, double y) {
    double t = (x - anchorX) / length;
    double v = (Up(y) - (top - height + wave(t))) / height;
    TColour c = Rgb(0x1E6470);
    if (std::hypot((t - 0.38) * length, (v - 0.6) * height) < 15) c = Rgb(0xF2C14E);
    if (std::abs(v - 0.25 - 0.05 * std::sin(t * 18)) < 0.08) c = Rgb(0xE8E0D4);
    return Scaled(c, 0.5 + 0.15 * std::sin(2 * M_PI * (1.1 * t + 0.2) + 1.2));  // in the shade
  });
  // The toggles at the head and foot of the hoist.
  canvas.Fill(Ellipse(anchorX, Up(top), 4, 4), Rgb(0x2A1C14));
  canvas.Fill(Ellipse(anchorX, Up(top - height), 4, 4), Rgb(0x2A1C14));
}

void DrawLantern(TCanvas& canvas, double x, double up) {
  canvas.Paint(int(x - 50), int(Up(up) - 50), int(x + 50), int(Up(up) + 50), [&](double px, double py) {
    double r = std::hypot(px - x, py - Up(up));
    return WithAlpha(Rgb(0xFFC864), 0.5 * std::exp(-r * r / (2 * 15.0 * 15.0)) * (1 - SmoothStep(34, 50, r)));
  });
  canvas.Fill(Rectangle(x - 8, Up(up + 12), x + 8, Up(up - 12)), Rgb(0x2A1E18));
  canvas.Fill(Rectangle(x - 5, Up(up + 8), x + 5, Up(up - 8)), Rgb(0xFFE4A0));
}

void DrawWindow(TCanvas& canvas, double x, double up, double halfWidth, double halfHeight) {
  canvas.Fill(Rectangle(x - halfWidth - 3, Up(up + halfHeight + 3), x + halfWidth + 3, Up(up - halfHeight - 3)),
              Rgb(0x3A2A24));
  canvas.Fill(Rectangle(x - halfWidth, Up(up + halfHeight), x + halfWidth, Up(up - halfHeight)),
              [&](double, double py) { return Mix(Rgb(0xE0A058), Rgb(0xA05A30), Clamp01((py - Up(up + halfHeight)) / (2 * halfHeight))); });
}

void DrawAnchor(TCanvas& canvas, double x, double up) {
  TColour iron = Rgb(0x16121A);
  DrawLine(canvas, P(x, up), P(x, up - 60), 7, iron);
  DrawLine(canvas, P(x - 18, up - 10), P(x + 18, up - 10), 6, iron);
  TPath arms = {P(x - 28, up - 44)};
  AddQuadratic(arms, P(x, up - 80), P(x + 28, up - 44), 16);
  canvas.Fill(Stroke(arms, 6), iron);
  canvas.Fill(Ellipse(x, Up(up + 6), 6, 6), iron);
}

// The height of the bow wave's crest above the waterline: it climbs the stem to
// its top just ahead of it, falls away aft along the side to a smaller second
// crest and falls forward of the stem, where it is pushed ahead of the ship.
double BowWaveCrest(double x, double stem) {
  double heap = 70 * std::pow(SmoothStep(stem - 640, stem + 10, x), 1.6) * std::pow(1 - SmoothStep(stem + 10, stem + 250, x), 0.7);
  double second = 26 * std::exp(-std::pow((x - (stem - 860)) / 150, 2));
  return std::max(heap, second);
}

// Below the waterline the sea mirrors the ship: the dark hull upside down, a
// little shorter than it stands, its ends raked back as the stem and counter
// rake, whole for a few texels right under it, then torn into streaks by the
// ripples, more torn and fainter with depth, and below it warm glints of the
// glowing sails. It fades out well above the picture's lower edge, so the
// water's sway never shows where it ends.
void DrawReflection(TCanvas& canvas) {
  const double depth = 210, stern = HullEnd(Waterline, false), stem = HullEnd(Waterline, true);
  // The mirrored hull's ends at each depth: where the hull's outline stands at
  // that height above the water.
  std::vector<double> sternAt(int(depth) + 1), stemAt(int(depth) + 1);
  for (int d = 0; d <= int(depth); ++d) {
    double up = Waterline + std::min(d / 0.85, Sheer(Stern) - Waterline - 2);
    sternAt[d] = HullEnd(up, false);
    stemAt[d] = HullEnd(up, true);
  }
  canvas.Paint(int(stern - 80), int(Up(Waterline + 2)), int(stem + 260), int(Up(Waterline - depth)), [&](double x, double y) {
    double below = std::max(Waterline - Up(y), 0.0), t = Clamp01(below / depth);
    double sway = 30 * (Fbm(Up(y) / 5, 0.5, 2, 1301) - 0.5) * t;
    int d = std::min(int(below), int(depth));
    double ripple = Fbm(x / 130, Up(y) / 4.5, 3, 1302);
    // The mirrored rail lies deep, where the ripples have already torn it apart.
    double rail = 0.85 * (Sheer(x) - Waterline) - 80 * Fbm(x / 40, Up(y) / 3, 2, 1306);
    double inside = SmoothStep(sternAt[d] - 4, sternAt[d] + 8, x + sway) * (1 - SmoothStep(stemAt[d] - 8, stemAt[d] + 4, x + sway)) *
                    (1 - SmoothStep(rail - 30, rail, below));
    // The bow wave heaped ahead of the stem is mirrored too, paler than the hull.
    inside = std::max(inside, 0.6 * SmoothStep(-4, 4, 0.85 * BowWaveCrest(x + sway, stem) - below));
    double dark = inside * SmoothStep(0.4, 0.5, ripple + 0.3 * (1 - t)) * std::pow(1 - t, 1.1);
    dark = std::max(dark, inside * (1 - SmoothStep(0.03, 0.08, t)));  // unbroken right under the hull
    // Just below that the image is still nearly whole: long dark streaks with
    // thin gaps where a ripple's slope shows the sky.
    double streaks = SmoothStep(0.3, 0.45, Fbm(x / 110, Up(y) / 2.2, 2, 1307));
    dark = std::max(dark, inside * (1 - SmoothStep(0.08, 0.3, t)) * (0.35 + 0.65 * streaks));
    double sails = 0;
    for (int m = 1; m < 4; ++m) sails = std::max(sails, 1 - SmoothStep(120, 230, std::abs(x + sway - Masts[m].X)));
    double glint = sails * SmoothStep(0.56, 0.7, Fbm(x / 45, Up(y) / 2.5, 2, 1303)) * SmoothStep(0.3, 0.6, t) * (1 - t);
    // A shade lighter and cooler than the hull's foot, so the waterline reads
    // between the hull and its image.
    TColour hull = Mix(Rgb(0x2A1C3A), Rgb(0x1A1228), t);
    TColour c = Mix(hull, Rgb(0xE09450), glint / std::max(glint + 0.75 * dark, 1e-6));
    return WithAlpha(c, Clamp01(0.92 * dark + 0.5 * glint));
  });
}

// The wake aft: the hull's passage leaves a flattened, lighter streak of water
// that fans out aft, its near edge spreading toward the viewer (down the
// picture) faster than its far edge, with lines of foam along both edges and
// down its middle, churned white right under the counter; all of it thins and
// falls back into the sea over some 1000 texels.
void DrawWake(TCanvas& canvas) {
  const double stern = HullEnd(Waterline, false), length = 1000;
  canvas.Paint(int(stern - length), int(Up(Waterline + 40)), int(stern + 60), int(Up(Waterline - 100)), [&](double x, double y) {
    double up = Up(y), d = Clamp01((stern + 40 - x) / length);
    double fade = SmoothStep(0, 0.02, d) * std::pow(1 - d, 1.4);
    double farEdge = Waterline + 4 + 26 * d, nearEdge = Waterline - 8 - 50 * d;
    double inside = SmoothStep(nearEdge - 3, nearEdge + 5, up) * (1 - SmoothStep(farEdge - 3, farEdge + 2, up));
    // The flattened water: smooth, and lit like the open sky above the wake.
    TColour c = Mix(Rgb(0x9A7EB4), Rgb(0xC8AED0), SmoothStep(nearEdge, farEdge, up));
    double alpha = 0.7 * inside;
    // Foam along the edges and the middle, torn into dashes that lengthen aft.
    const double lines[3] = {farEdge - 1, nearEdge + 2, (farEdge + nearEdge) / 2 + 6 * (1 - d)};
    double foam = 0;
    for (int k = 0; k < 3; ++k) {
      double width = 3.5 + 4 * d + (k == 2 ? 1.5 : 0);
      double across = std::exp(-std::pow((up - lines[k]) / width, 2));
      double torn = SmoothStep(0.32 + 0.18 * d, 0.55 + 0.18 * d, Fbm(x / (60 + 90 * d), 3.7 * k + up / 7, 2, 1304 + k));
      foam = std::max(foam, across * torn);
    }
    // The churn under the counter, thrown a little above the surface.
    double churn = (1 - SmoothStep(0.02, 0.16, d)) * SmoothStep(0.35, 0.6, Fbm(x / 26, up / 7, 3, 1308)) *
                   (1 - SmoothStep(Waterline + 4, Waterline + 22 * (1 - d / 0.16), up)) * SmoothStep(nearEdge, Waterline - 6, up);
    foam = std::max(foam, churn);
    c = Mix(c, Rgb(0xECE2EC), foam);
    return WithAlpha(c, fade * std::max(alpha, 0.9 * foam));
  });
}

void DrawFoam(TCanvas& canvas) {
  double stem = HullEnd(Waterline, true), stern = HullEnd(Waterline, false);
  // A thin broken line of foam where the hull meets the water, fuller toward
  // the bow where the hull pushes the sea aside.
  canvas.Paint(int(stern), int(Up(Waterline + 10)), int(stem), int(Up(Waterline - 8)), [&](double x, double y) {
    double up = Up(y), bowward = SmoothStep(stern, stem, x);
    double across = std::exp(-std::pow((up - Waterline + 2) / (2.5 + 2 * bowward), 2));
    double broken = SmoothStep(0.38, 0.6, Fbm(x / 24, up / 3, 3, 1305));
    return WithAlpha(Mix(Rgb(0xA89CC4), Rgb(0xF0E4E4), broken), (0.4 + 0.35 * bowward * bowward) * across * broken);
  });
  // The bow wave: a low mound of water heaped against the stem, the sea's own
  // violet, lit rose and gold toward the sun, with troughs parallel to its
  // ragged crest, and a cap of white water that curls over the top and runs
  // down the face ahead of the stem.
  canvas.Paint(int(stem - 1020), int(Up(Waterline + 110)), int(stem + 260), int(Up(Waterline - 4)), [&](double x, double y) {
    double up = Up(y), above = up - Waterline;
    double ragged = Fbm(x / 22, up / 8, 2, 1205);
    double crest = BowWaveCrest(x, stem);
    double depth = crest + 22 * (ragged - 0.5) * std::min(1.0, crest / 30) - above;
    double body = SmoothStep(-1.5, 1.5, depth) * SmoothStep(0, 3, crest);
    if (body <= 0) return WithAlpha(TColour{}, 0);
    double lit = 0.3 + 0.7 * SmoothStep(stem - 300, stem + 120, x);
    double bands = Fbm(x / 90, depth / 9, 2, 1206);
    double trough = (1 - SmoothStep(0.36, 0.5, bands)) * SmoothStep(6, 20, depth);
    TColour water = Mix(Rgb(0x5A3E70), Rgb(0xA07AA8), lit * (1 - SmoothStep(0, 70, depth)));
    water = Mix(water, Rgb(0x3A2850), 0.5 * trough);
    // Ahead of the stem the crest breaks: white water tumbles down the whole face.
    double tumble = SmoothStep(stem - 20, stem + 160, x);
    double cap = 1 - SmoothStep(2, 10 + 14 * ragged * std::min(1.0, crest / 40) + 90 * tumble, depth);
    cap *= 1 - 0.45 * tumble * SmoothStep(0.45, 0.65, Fbm(x / 28, depth / 8, 2, 1209));
    double streak = SmoothStep(0.6, 0.72, bands) * (1 - SmoothStep(20, 90, depth)) * SmoothStep(stem - 500, stem, x);
    TColour foam = Mix(Mix(Rgb(0xC4B4D4), Rgb(0xF4ECEC), SmoothStep(0.3, 0.6, bands)), Rgb(0xFFC094), 0.6 * lit);
    return WithAlpha(Mix(water, foam, std::max(cap, 0.8 * streak)), 0.95 * body);
  });
  // Spray thrown forward and up from the curl.
  TRandom random(1203);
  for (int i = 0; i < 60; ++i) {
    double x = stem + random.Range(-80, 230), top = BowWaveCrest(x, stem);
    double up = Waterline + top + random.Range(-6, 40) * (1 - Clamp01((x - stem) / 300));
    double r = random.Range(1.5, 4);
    canvas.Fill(Ellipse(x, Up(up), r, r), WithAlpha(Mix(Rgb(0xF4E8E0), Rgb(0xFFC8A0), 0.5), random.Range(0.35, 0.75)));
  }
}

// A gull gliding with the ship, seen against the light: the classic glide, its
// long narrow wings raised to the wrist and the hands angled down and back, an
// M about a small body with the head forward (to the right) and a short tail.
// Span is its wingspan in texels; Far foreshortens the far (left) wing; Lift and
// Droop set the wrist's height and the hand's fall, in half-spans; Distance (0
// near, 1 far) pales it toward the sky behind it.
struct TGull {
  double X, Up, Span, Tilt, Far, Lift, Droop, Distance;
};
const TGull Gulls[] = {
    // Trailing behind the stern, on screen until near the end.
    {1310, 905, 170, 0.10, 0.80, 0.30, 0.22, 0.25},
    {985, 650, 210, -0.12, 0.70, 0.24, 0.30, 0.0},
    {640, 975, 112, 0.06, 0.85, 0.34, 0.18, 0.7},
    {365, 770, 96, -0.17, 0.62, 0.20, 0.26, 0.9},
    // Ahead of the bowsprit, on screen from the start; the farthest crosses the sun.
    {4720, 540, 186, 0.14, 0.75, 0.28, 0.26, 0.15},
    {5160, 800, 128, -0.07, 0.88, 0.32, 0.20, 0.55},
    {5590, 905, 104, 0.20, 0.68, 0.26, 0.24, 0.8},
};

// One wing from the shoulder out, side -1 or 1, in half-spans about the body.
TPath GullWing(const TGull& gull, double side) {
  double reach = side < 0 ? gull.Far : 1, lift = gull.Lift * (side < 0 ? 0.9 : 1);
  auto at = [&](double x, double y) { return TPoint{side * reach * x, y}; };
  TPath wing = {at(0.06, 0.06)};
  AddQuadratic(wing, at(0.20, lift + 0.02), at(0.42, lift + 0.06), 10);    // the arm's leading edge
  AddQuadratic(wing, at(0.70, lift - 0.02), at(1.0, lift - gull.Droop), 12);  // the hand to its tip
  AddQuadratic(wing, at(0.70, lift - 0.08), at(0.44, lift - 0.06), 12);       // the hand's trailing edge
  AddQuadratic(wing, at(0.24, lift - 0.05), at(0.05, -0.08), 10);             // back to the body
  return wing;
}

// The gull's outline in picture texels: wings, body, head and tail.
TShape GullShape(const TGull& gull, double dx, double dy) {
  double half = gull.Span / 2, c = std::cos(gull.Tilt), s = std::sin(gull.Tilt);
  auto place = [&](TPath path) {
    for (TPoint& p : path) p = P(gull.X + dx + half * (p.X * c - p.Y * s), gull.Up + dy + half * (p.X * s + p.Y * c));
    return path;
  };
  TPath tail = {{-0.12, 0.01}, {-0.30, 0.0}, {-0.32, -0.07}, {-0.12, -0.06}};
  return {place(GullWing(gull, -1)), place(GullWing(gull, 1)), place(Ellipse(0, -0.02, 0.16, 0.055, 24)),
          place(Ellipse(0.17, 0.0, 0.055, 0.05, 16)), place(tail)};
}

// Dark violet-brown like the hull, paling toward the sky with distance; the rim
// is the outline's own colour left uncovered where the dark body is laid a few
// texels down and away from the sun, on the right and upper edges.
void DrawGull(TCanvas& canvas, const TGull& gull) {
  TColour sky = DuskSkyColour(WindowRow(gull.Up));
  TColour body = Mix(Rgb(0x201826), sky, 0.45 * gull.Distance);
  TColour rim = WithAlpha(Mix(RimLight, sky, 0.3 * gull.Distance), 0.8);
  double shift = 1.2 + 0.009 * gull.Span;
  canvas.Fill(GullShape(gull, 0, 0), rim);
  canvas.Fill(GullShape(gull, -shift, -shift), body);
}

}  // namespace

TCanvas PaintBoat() {
  TCanvas canvas(BoatWidth, BoatHeight);
  const TMast& jigger = Masts[0];
  const TMast& fore = Masts[3];

  // Stays between the masts and backstays down to the rail aft.
  for (int i = 0; i < 3; ++i)
    for (bool upper : {true, false}) DrawLine(canvas, StayAhead(i, upper).From, StayAhead(i, upper).To, 3);
  for (const TMast& mast : Masts) {
    double foot = mast.X - 330 * mast.Scale;
    DrawLine(canvas, P(mast.X, mast.Top - 8), P(foot, Sheer(foot) + 2), 3);
  }
  for (const TMast& mast : Masts) DrawMast(canvas, mast);
  // Shrouds from the tops down to the rail, and from the crosstrees to the tops.
  for (const TMast& mast : Masts)
    for (int k = 0; k < 4; ++k) {
      double foot = mast.X - 24 - 30 * k;
      DrawLine(canvas, P(mast.X - 5, TierUp(mast, 0.262)), P(foot, Sheer(foot) + 2), 3);
      DrawLine(canvas, P(mast.X - 4, TierUp(mast, 0.552)), P(mast.X - 34 + 9 * k, TierUp(mast, 0.262) + 6), 3);
    }

  // Staysails between the masts, behind the square sails: each hanks onto a
  // stay, its head high up by the mast aft and its tack low down the stay by the
  // mast ahead, and is sheeted aft, so its clew hangs low by the mast aft. The
  // square sails shade them from the sun, so they glow less.
  for (int i = 0; i < 3; ++i) {
    const TStay upper = StayAhead(i, true), lower = StayAhead(i, false);
    DrawTriangleSail(canvas, upper.At(0.12), upper.At(0.92), P(Masts[i].X + 36, TierUp(Masts[i], 0.6)), 12, 8, 0.6);
    DrawTriangleSail(canvas, lower.At(0.1), lower.At(0.8), P(Masts[i].X + 36, TierUp(Masts[i], 0.2)), 12, 8, 0.6);
  }

  // Spanker and gaff topsail on the jigger mast, with the ensign at the peak.
  {
    double x = jigger.X, boomUp = Deck(x) + 60, gaffUp = TierUp(jigger, 0.40);
    TPoint peak = P(1600, gaffUp + 90);
    TPath spanker = {P(x - 10, gaffUp), peak};
    AddQuadratic(spanker, P(1560, (gaffUp + boomUp) / 2 + 40), P(1520, boomUp + 4), 24);
    AddQuadratic(spanker, P(1760, boomUp - 8), P(x - 10, boomUp + 2), 16);
    canvas.Fill(spanker, ClothShader(canvas, 1520, x, gaffUp + 90, boomUp, 0.15));
    canvas.Fill(Segment(P(x - 10, gaffUp), peak, 4), WithAlpha(RimLight, 0.7));
    DrawLine(canvas, P(x, gaffUp + 2), peak, 9, Spar);            // gaff
    DrawLine(canvas, P(x, boomUp), P(1490, boomUp - 6), 10, Spar);  // boom
    DrawTriangleSail(canvas, P(x - 8, TierUp(jigger, 0.72)), P(x - 10, gaffUp + 12), P(1640, gaffUp + 98), 8, 4);
    DrawLine(canvas, peak, P(x, TierUp(jigger, 0.72)), 3);
    DrawEnsign(canvas, peak, P(Stern + 24, Sheer(Stern) + 40));
  }

  // Bowsprit and jib-boom, with the jibs on their stays to the foremast.
  auto bowsprit = [](double x) { return Sheer(Stem) + 12 + (x - Stem) * 0.22; };
  DrawLine(canvas, P(Stem - 80, bowsprit(Stem - 80)), P(Stem + 260, bowsprit(Stem + 260)), 18, Spar);
  DrawLine(canvas, P(Stem + 180, bowsprit(Stem + 180) + 3), P(Stem + 420, bowsprit(Stem + 420) + 3), 10, Spar);
  // The bobstay holds the bowsprit down to the stem's cutwater above the water;
  // the martingale holds the jib-boom down over the dolphin striker, whose
  // back-rope runs to the stem as well.
  const double bobstayUp = Waterline + 60, strikerX = Stem + 190, strikerFoot = bowsprit(strikerX) - 110;
  DrawLine(canvas, P(Stem + 240, bowsprit(Stem + 240) - 6), P(HullEnd(bobstayUp, true) - 6, bobstayUp), 4);
  DrawLine(canvas, P(strikerX, bowsprit(strikerX) - 6), P(strikerX - 6, strikerFoot), 7, Spar);  // dolphin striker
  DrawLine(canvas, P(Stem + 400, bowsprit(Stem + 400)), P(strikerX - 6, strikerFoot), 3);       // martingale
  const double backUp = Sheer(Stem) - 150;
  DrawLine(canvas, P(strikerX - 6, strikerFoot), P(HullEnd(backUp, true) - 6, backUp), 3);      // back-rope
  const double stayTop[4] = {0.905, 0.80, 0.545, 0.405}, stayEnd[4] = {410, 330, 240, 90};
  for (int k = 0; k < 4; ++k) {
    TPoint top = P(fore.X + 4, TierUp(fore, stayTop[k])), end = P(Stem + stayEnd[k], bowsprit(Stem + stayEnd[k]) + 4);
    auto along = [&](double t) { return TPoint{top.X + (end.X - top.X) * t, top.Y + (end.Y - top.Y) * t}; };
    double clewX = Stem - 120 - 110 * k;
    DrawTriangleSail(canvas, along(0.16 + 0.04 * k), along(0.96), P(clewX, Sheer(clewX) + 70 + 30 * k), 18, 8);
    DrawLine(canvas, top, end, 3);
  }

  // Six square sails on each mast but the jigger, each sheeted to the yard
  // below, each mast's set a little fuller or flatter than the next.
  const double fullness[4] = {0, 0.75, 1.2, 0.95};
  for (int m = 1; m < 4; ++m) {
    const TMast& mast = Masts[m];
    double footHalf = Tiers[0].HalfWidth * mast.Scale * 1.05;
    for (int k = 0; k < 6; ++k) {
      const TTier& tier = Tiers[k];
      double headHalf = tier.HalfWidth * mast.Scale;
      double billow = fullness[m] * (1 + 0.18 * std::sin(1.9 * k + 2.3 * m));
      DrawSquareSail(canvas, mast.X, TierUp(mast, tier.Head), TierUp(mast, tier.Foot), headHalf, footHalf, billow);
      footHalf = headHalf * 0.98;
    }
  }

  // The hull and what is built on it, over its reflection.
  DrawReflection(canvas);
  const TPath hull = HullOutline();
  canvas.Fill(hull, HullColour);
  {
    // Raised poop deck with its windows, and the forecastle.
    auto poopTop = [](double x) { return Sheer(Stern) + 36 - (x - Stern) * 0.04; };
    TPath poop = {P(Stern, Sheer(Stern) - 4), P(Stern + 4, poopTop(Stern)), P(1960, poopTop(1960)), P(1990, Sheer(1990) - 4)};
    canvas.Fill(poop, [&](double x, double y) {
      double below = poopTop(x) - Up(y);
      if (below < 5) return Mix(Rgb(0x5A3428), RimLight, 0.4);
      if (below > 12 && below < 16) return Rgb(0x5A4030);
      return Mix(Rgb(0x1E1420), Rgb(0x120C16), SmoothStep(0, 40, below));
    });
    for (double x = 1640; x < 1940; x += 62) DrawWindow(canvas, x, poopTop(x) - 26, 11, 8);
    auto forecastleTop = [](double x) { return Sheer(x) + 30; };
    TPath forecastle = {P(3700, Sheer(3700) - 4), P(3740, forecastleTop(3740)), P(Stem + 4, forecastleTop(Stem) + 4), P(Stem, Sheer(Stem) - 4)};
    canvas.Fill(forecastle, [&](double x, double y) {
      double below = forecastleTop(x) - Up(y);
      if (below < 5) return Mix(Rgb(0x5A3E2C), RimLight, 0.75);
      return Mix(Rgb(0x28161E), Rgb(0x180E14), SmoothStep(0, 30, below));
    });
    // The stem's leading edge catches the sun, down to the foam at the waterline.
    TPath stemEdge = {P(Stem + 2, Sheer(Stem) + 30)};
    auto from = std::find_if(hull.begin(), hull.end(), [](TPoint p) { return p.X >= Stem; });
    for (auto p = from; p != hull.end() && Up(p->Y) >= Waterline + 10; ++p) stemEdge.push_back({p->X - 2, p->Y});
    canvas.Fill(Stroke(stemEdge, 4), WithAlpha(RimLight, 0.75));
  }
  // Deck houses between the masts, their windows lit, and a boat on the skids.
  for (double x : {2150.0, 2640.0, 3140.0}) {
    double base = Sheer(x) - 2;
    canvas.Fill(Rectangle(x, Up(base + 38), x + 190, Up(base)), Rgb(0x1E1216));
    canvas.Fill(Rectangle(x - 6, Up(base + 44), x + 196, Up(base + 36)), Rgb(0x1C1216));
    canvas.Fill(Segment(P(x + 40, base + 43), P(x + 196, base + 43), 3), WithAlpha(RimLight, 0.6));
    for (double w = x + 28; w < x + 180; w += 48) DrawWindow(canvas, w, base + 20, 9, 8);
  }
  {
    TPath boat = {P(2700, Sheer(2700) + 50), P(2900, Sheer(2900) + 50)};
    AddQuadratic(boat, P(2880, Sheer(2880) + 36), P(2850, Sheer(2850) + 32), 8);
    boat.push_back(P(2740, Sheer(2740) + 32));
    AddQuadratic(boat, P(2712, Sheer(2712) + 38), P(2700, Sheer(2700) + 50), 8);
    canvas.Fill(boat, Rgb(0x261A1E));
    canvas.Fill(Segment(P(2700, Sheer(2700) + 50), P(2900, Sheer(2900) + 50), 4), WithAlpha(RimLight, 0.7));
  }
  DrawLantern(canvas, Stern + 20, Sheer(Stern) + 80);
  DrawLine(canvas, P(Stern + 20, Sheer(Stern) + 36), P(Stern + 20, Sheer(Stern) + 68), 5, Spar);
  DrawAnchor(canvas, Stem - 170, Sheer(Stem - 170) - 14);
  // Gilded scrollwork under the bowsprit.
  TPath scroll = {P(Stem - 130, Sheer(Stem - 130) - 16)};
  AddCubic(scroll, P(Stem - 70, Sheer(Stem - 70) - 30), P(Stem - 20, Sheer(Stem - 20) - 10), P(Stem + 6, Sheer(Stem) + 8));
  canvas.Fill(Stroke(scroll, 5), Rgb(0x8A6438));
  canvas.Fill(Ellipse(Stem, Up(Sheer(Stem) + 10), 11, 11), Rgb(0xB08044));
  canvas.Fill(Ellipse(Stem, Up(Sheer(Stem) + 10), 5, 5), Rgb(0x8A6228));

  DrawFoam(canvas);
  DrawWake(canvas);
  // Streamers last, in front of everything aloft.
  for (int i = 0; i < 4; ++i) DrawPennant(canvas, Masts[i].X - 3, Masts[i].Top - 3, 130 + 20 * (i % 2), 16, 0.17 * i);
  for (const TGull& gull : Gulls) DrawGull(canvas, gull);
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
