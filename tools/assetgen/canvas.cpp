// Anti-aliased filling works on sub-scanlines: each pixel row is sampled on
// SubRows lines, and every span adds its exact horizontal overlap to the pixels
// it crosses, so edges get their coverage as alpha.
#include "canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "scene/uShared.hpp"

namespace {

// Each sub-scanline carries a fifth of a pixel's coverage, so level edges step in fifths while
// upright ones are exact; raising this costs time in proportion.
constexpr int SubRows = 5;

// Ordered dither thresholds, so that long gradients do not show bands.
const std::uint8_t Bayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

// The dither is in byte steps and stays within half a step, so it only decides which way values in
// between round: 100.5 becomes 100 or 101 by pixel, while 0 stays 0 and 1 stays 255.
std::uint8_t ToByte(double v, double dither) {
  double scaled = std::floor(Clamp01(v) * 255.0 + 0.5 + dither);
  return std::uint8_t(std::clamp(scaled, 0.0, 255.0));
}

}  // namespace

TColour Rgb(unsigned hex, float alpha) {
  return {float((hex >> 16) & 0xFF) / 255.0f, float((hex >> 8) & 0xFF) / 255.0f,
          float(hex & 0xFF) / 255.0f, alpha};
}

TColour Mix(TColour a, TColour b, double t) {
  return {float(Lerp(a.R, b.R, t)), float(Lerp(a.G, b.G, t)), float(Lerp(a.B, b.B, t)),
          float(Lerp(a.A, b.A, t))};
}

TColour WithAlpha(TColour c, double alpha) {
  c.A = float(alpha);
  return c;
}

TColour Scaled(TColour c, double factor) {
  return {float(c.R * factor), float(c.G * factor), float(c.B * factor), c.A};
}

double Clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Edges in descending order give a falling step: with edges 10 and 0, x = 2 makes t 0.8 and the
// result 0.896. The edges must differ, as their difference is the divisor.
double SmoothStep(double edge0, double edge1, double x) {
  double t = Clamp01((x - edge0) / (edge1 - edge0));
  return t * t * (3 - 2 * t);
}

double Lerp(double a, double b, double t) { return a + (b - a) * t; }

TPath Rectangle(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

TPath Ellipse(double cx, double cy, double rx, double ry, int segments) {
  if (segments <= 0) segments = std::clamp(int(std::max(rx, ry) * 1.5), 16, 720);
  TPath path;
  for (int i = 0; i < segments; ++i) {
    double a = 2 * M_PI * i / segments;
    path.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return path;
}

TPath Segment(TPoint a, TPoint b, double width) {
  double dx = b.X - a.X, dy = b.Y - a.Y;
  double length = std::hypot(dx, dy);
  // A zero-length line has no direction to offset along; the empty contour it yields is skipped by
  // Fill.
  if (length == 0) return {};
  double nx = -dy / length * width / 2, ny = dx / length * width / 2;
  return {{a.X + nx, a.Y + ny}, {b.X + nx, b.Y + ny}, {b.X - nx, b.Y - ny}, {a.X - nx, a.Y - ny}};
}

TShape Stroke(const TPath& line, double width) {
  TShape shape;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    shape.push_back(Segment(line[i], line[i + 1], width));
    // Discs close the wedge between neighbouring quads at inner points only, so the two ends stay
    // square. Overlaps do not darken translucent strokes, because Fill takes the union.
    if (i > 0) shape.push_back(Ellipse(line[i].X, line[i].Y, width / 2, width / 2, 12));
  }
  return shape;
}

void AddQuadratic(TPath& path, TPoint control, TPoint end, int steps) {
  // Copied, not referenced, since push_back can move the points. The path must already hold its
  // starting point, which is why the loop begins at step 1; t = 1 lands on end, ready for the next
  // curve.
  TPoint start = path.back();
  for (int i = 1; i <= steps; ++i) {
    double t = double(i) / steps, u = 1 - t;
    path.push_back({u * u * start.X + 2 * u * t * control.X + t * t * end.X,
                    u * u * start.Y + 2 * u * t * control.Y + t * t * end.Y});
  }
}

void AddCubic(TPath& path, TPoint c1, TPoint c2, TPoint end, int steps) {
  TPoint start = path.back();
  for (int i = 1; i <= steps; ++i) {
    double t = double(i) / steps, u = 1 - t;
    double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    path.push_back({a * start.X + b * c1.X + c * c2.X + d * end.X,
                    a * start.Y + b * c1.Y + c * c2.Y + d * end.Y});
  }
}

TCanvas::TCanvas(int width, int height)
    : FWidth(width), FHeight(height), FPixels(std::size_t(width) * height * 4, 0.0f) {}

TColour TCanvas::Get(int x, int y) const {
  const float* p = At(x, y);
  // Undoes the premultiplication; without alpha there is no colour to recover and the division
  // would be by zero. Unlike Blend, Get and Set do no bounds check, so callers must pass pixels
  // inside the canvas.
  if (p[3] <= 0) return {0, 0, 0, 0};
  return {p[0] / p[3], p[1] / p[3], p[2] / p[3], p[3]};
}

void TCanvas::Set(int x, int y, TColour c) {
  float* p = At(x, y);
  p[0] = c.R * c.A;
  p[1] = c.G * c.A;
  p[2] = c.B * c.A;
  p[3] = c.A;
}

// Works on premultiplied pixels, so source-over needs no division: red at alpha 0.5 and coverage
// 0.5 over opaque blue leaves 0.25 red, 0.75 blue and alpha 1.
void TCanvas::Blend(int x, int y, TColour c, double coverage) {
  if (x < 0 || y < 0 || x >= FWidth || y >= FHeight) return;
  float a = float(Clamp01(c.A * coverage));
  if (a <= 0) return;
  float* p = At(x, y);
  float keep = 1 - a;
  p[0] = c.R * a + p[0] * keep;
  p[1] = c.G * a + p[1] * keep;
  p[2] = c.B * a + p[2] * keep;
  p[3] = a + p[3] * keep;
}

void TCanvas::Paint(int x0, int y0, int x1, int y1, const TShader& shader) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, FWidth);
  y1 = std::min(y1, FHeight);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) Blend(x, y, shader(x + 0.5, y + 0.5));
}

void TCanvas::Fill(const TShape& shape, TColour c) {
  Fill(shape, [c](double, double) { return c; });
}

// Edges are gathered pointing down, sorted by their tops and kept in an active list while the rows
// pass them. Each row's spans collect in one coverage buffer before the shader runs, so a pixel is
// blended at most once per call.
void TCanvas::Fill(const TShape& shape, const TShader& shader) {
  struct TEdge {
    double X0, Y0, X1, Y1;
    int Direction;
  };
  std::vector<TEdge> edges;
  double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
  for (const TPath& path : shape) {
    if (path.size() < 3) continue;
    // Every contour counts with the same orientation, so overlaps form a union.
    double area = 0;
    // Shoelace sum, twice the signed area; its sign tells which way the contour runs. The modulo
    // joins the last point to the first, so contours need no closing point.
    for (std::size_t i = 0; i < path.size(); ++i) {
      const TPoint& a = path[i];
      const TPoint& b = path[(i + 1) % path.size()];
      area += a.X * b.Y - b.X * a.Y;
    }
    int orientation = area >= 0 ? 1 : -1;
    for (std::size_t i = 0; i < path.size(); ++i) {
      TPoint a = path[i], b = path[(i + 1) % path.size()];
      minX = std::min(minX, a.X);
      maxX = std::max(maxX, a.X);
      minY = std::min(minY, a.Y);
      maxY = std::max(maxY, a.Y);
      // No sampling line needs a level edge, and it would put zero in the divisor of the crossing
      // formula below; the edges on either side of it carry the outline.
      if (a.Y == b.Y) continue;
      int direction = orientation;
      if (a.Y > b.Y) {
        std::swap(a, b);
        direction = -direction;
      }
      edges.push_back({a.X, a.Y, b.X, b.Y, direction});
    }
  }
  if (edges.empty()) return;
  int xLow = std::max(0, int(std::floor(minX)));
  int xHigh = std::min(FWidth, int(std::ceil(maxX)) + 1);
  int yLow = std::max(0, int(std::floor(minY)));
  int yHigh = std::min(FHeight, int(std::ceil(maxY)) + 1);
  if (xLow >= xHigh || yLow >= yHigh) return;
  std::sort(edges.begin(), edges.end(), [](const TEdge& a, const TEdge& b) { return a.Y0 < b.Y0; });

  std::vector<float> coverage(std::size_t(xHigh - xLow) + 1, 0.0f);
  std::vector<std::pair<double, int>> crossings;
  std::vector<const TEdge*> active;
  std::size_t next = 0;
  const float weight = 1.0f / SubRows;
  // Adds one sub-scanline's span, clipped to the buffer: from 2.25 to 4.5, pixel 2 gets 0.75,
  // pixel 3 gets 1 and pixel 4 gets 0.5, each times weight.
  auto addSpan = [&](double a, double b, int& touchedLow, int& touchedHigh) {
    a = std::max(a, double(xLow));
    b = std::min(b, double(xHigh));
    if (b <= a) return;
    int ia = int(std::floor(a)), ib = int(std::floor(b));
    touchedLow = std::min(touchedLow, ia);
    touchedHigh = std::max(touchedHigh, ib);
    if (ia == ib) {
      coverage[ia - xLow] += float(b - a) * weight;
      return;
    }
    coverage[ia - xLow] += float(ia + 1 - a) * weight;
    for (int i = ia + 1; i < ib; ++i) coverage[i - xLow] += weight;
    if (ib < xHigh) coverage[ib - xLow] += float(b - ib) * weight;
  };

  for (int y = yLow; y < yHigh; ++y) {
    while (next < edges.size() && edges[next].Y0 < y + 1) active.push_back(&edges[next++]);
    active.erase(std::remove_if(active.begin(), active.end(), [y](const TEdge* e) { return e->Y1 <= y; }),
                 active.end());
    if (active.empty()) continue;
    int touchedLow = xHigh, touchedHigh = xLow - 1;
    for (int s = 0; s < SubRows; ++s) {
      double sy = y + (s + 0.5) / SubRows;
      crossings.clear();
      // The half-open test counts a vertex shared by an upper and a lower edge once, so the
      // winding returns to zero by the end of the line.
      for (const TEdge* e : active)
        if (e->Y0 <= sy && sy < e->Y1)
          crossings.push_back({e->X0 + (sy - e->Y0) * (e->X1 - e->X0) / (e->Y1 - e->Y0), e->Direction});
      std::sort(crossings.begin(), crossings.end());
      int winding = 0;
      double start = 0;
      // Two rectangles over 0 to 4 and 2 to 6 take the winding through -1, -2, -1 and 0, which
      // opens one span at 0 and closes it at 6.
      for (const auto& [x, direction] : crossings) {
        int before = winding;
        winding += direction;
        if (before == 0 && winding != 0) start = x;
        if (before != 0 && winding == 0) addSpan(start, x, touchedLow, touchedHigh);
      }
    }
    for (int x = std::max(touchedLow, xLow); x <= std::min(touchedHigh, xHigh - 1); ++x) {
      float& c = coverage[x - xLow];
      // The threshold skips negligible slivers, and the cap guards against float sums that land
      // just above 1. The entry is then cleared, since the next row reuses the buffer.
      if (c > 0.0005f) Blend(x, y, shader(x + 0.5, y + 0.5), std::min(c, 1.0f));
      c = 0;
    }
  }
}

void TCanvas::Draw(const TCanvas& source, double x, double y, double w, double h, TColour tint) {
  int x0 = std::max(0, int(std::floor(x))), x1 = std::min(FWidth, int(std::ceil(x + w)));
  int y0 = std::max(0, int(std::floor(y))), y1 = std::min(FHeight, int(std::ceil(y + h)));
  // Source texels per canvas pixel: 200 texels over a width of 100 give 2. Beyond 1.5 on either
  // axis, two-by-two bilinear sampling would weigh texels unevenly or miss some, so averaging
  // takes over.
  double stepX = source.FWidth / w, stepY = source.FHeight / h;
  bool shrink = stepX > 1.5 || stepY > 1.5;
  for (int py = y0; py < y1; ++py) {
    for (int px = x0; px < x1; ++px) {
      double u = (px + 0.5 - x) * stepX, v = (py + 0.5 - y) * stepY;
      if (u < 0 || v < 0 || u >= source.FWidth || v >= source.FHeight) continue;
      double sum[4] = {0, 0, 0, 0};
      if (shrink) {
        // Averages the source pixels under the footprint of this pixel.
        int u0 = std::max(0, int(u - stepX / 2)), u1 = std::min(source.FWidth, std::max(u0 + 1, int(u + stepX / 2)));
        // Taking at least one texel matters on an axis that is stretched while the other shrinks,
        // where the footprint can be narrower than a texel.
        int v0 = std::max(0, int(v - stepY / 2)), v1 = std::min(source.FHeight, std::max(v0 + 1, int(v + stepY / 2)));
        for (int sy = v0; sy < v1; ++sy)
          for (int sx = u0; sx < u1; ++sx)
            for (int k = 0; k < 4; ++k) sum[k] += source.At(sx, sy)[k];
        double n = double(u1 - u0) * (v1 - v0);
        for (double& s : sum) s /= n;
      } else {
        // Texel centres lie at half coordinates: u = 2.25 gives iu = 1 and tu = 0.75, so texel 1
        // weighs 0.25 and texel 2 weighs 0.75.
        double fu = u - 0.5, fv = v - 0.5;
        int iu = int(std::floor(fu)), iv = int(std::floor(fv));
        double tu = fu - iu, tv = fv - iv;
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i) {
            int sx = std::clamp(iu + i, 0, source.FWidth - 1), sy = std::clamp(iv + j, 0, source.FHeight - 1);
            double f = (i ? tu : 1 - tu) * (j ? tv : 1 - tv);
            for (int k = 0; k < 4; ++k) sum[k] += source.At(sx, sy)[k] * f;
          }
      }
      double a = sum[3] * tint.A;
      if (a <= 0) continue;
      float* p = At(px, py);
      float keep = float(1 - a);
      // The sums are premultiplied, so the tint's alpha has to scale the colours as well as the
      // alpha.
      p[0] = float(sum[0] * tint.R * tint.A) + p[0] * keep;
      p[1] = float(sum[1] * tint.G * tint.A) + p[1] * keep;
      p[2] = float(sum[2] * tint.B * tint.A) + p[2] * keep;
      p[3] = float(a) + p[3] * keep;
    }
  }
}

std::string TCanvas::EncodeBMP(bool longHeader) const {
  std::uint32_t infoSize = longHeader ? 124 : 56;
  std::uint32_t offset = 14 + infoSize;
  std::uint32_t imageSize = 4u * std::uint32_t(FWidth) * std::uint32_t(FHeight);
  std::string out;
  out.reserve(offset + imageSize);
  PutBMPHeader(out, std::uint32_t(FWidth), std::uint32_t(FHeight), 32, infoSize, imageSize);
  // This tail is 4 + 48 + 16 = 68 bytes, the difference between the two header sizes; changing its
  // length would move the pixels away from offset.
  if (longHeader) {
    PutU32(out, 0x73524742);  // colour space "sRGB"
    out.append(36 + 12, '\0');  // end points and gammas, unused with sRGB
    PutU32(out, 4);           // rendering intent: pictures
    PutU32(out, 0);           // no profile
    PutU32(out, 0);
    PutU32(out, 0);
  }
  for (int y = FHeight - 1; y >= 0; --y) {
    for (int x = 0; x < FWidth; ++x) {
      const float* p = At(x, y);
      double a = Clamp01(p[3]);
      double d = (Bayer8[y & 7][x & 7] + 0.5) / 64.0 - 0.5;
      std::uint8_t bgra[4] = {0, 0, 0, 0};
      if (a > 0) {
        bgra[0] = ToByte(p[2] / a, d);
        bgra[1] = ToByte(p[1] / a, d);
        bgra[2] = ToByte(p[0] / a, d);
        // Alpha is rounded without dither, so areas of even opacity stay even.
        bgra[3] = ToByte(a, 0);
      }
      out.append(reinterpret_cast<const char*>(bgra), 4);
    }
  }
  return out;
}
