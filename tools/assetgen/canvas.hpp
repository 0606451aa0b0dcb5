// A floating-point RGBA canvas with anti-aliased shape filling, soft painting,
// scaled drawing of other canvases and the 32-bit BMP form the program loads.
// Row 0 is the top row; the BMP writer stores the bottom row first.
#pragma once

#include <functional>
#include <string>
#include <vector>

// A straight (not premultiplied) colour, every channel 0..1.
struct TColour {
  float R = 0, G = 0, B = 0, A = 1;
};

TColour Rgb(unsigned hex, float alpha = 1);  // hex is 0xRRGGBB
TColour Mix(TColour a, TColour b, double t);
TColour WithAlpha(TColour c, double alpha);
TColour Scaled(TColour c, double factor);  // multiplies R, G and B
double Clamp01(double v);
double SmoothStep(double edge0, double edge1, double x);
double Lerp(double a, double b, double t);

struct TPoint {
  double X, Y;
};
using TPath = std::vector<TPoint>;   // one closed contour
using TShape = std::vector<TPath>;   // filled as the union of its contours
using TShader = std::function<TColour(double x, double y)>;

// Contours.
TPath Rectangle(double x0, double y0, double x1, double y1);
TPath Ellipse(double cx, double cy, double rx, double ry, int segments = 0);
TPath Segment(TPoint a, TPoint b, double width);  // a thick line as a quad
TShape Stroke(const TPath& line, double width);   // segments plus round joints
void AddQuadratic(TPath& path, TPoint control, TPoint end, int steps = 24);
void AddCubic(TPath& path, TPoint c1, TPoint c2, TPoint end, int steps = 32);

class TCanvas {
 public:
  TCanvas(int width, int height);  // fully transparent

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }

  TColour Get(int x, int y) const;
  void Set(int x, int y, TColour c);
  // Source-over blending of c, its alpha scaled by coverage.
  void Blend(int x, int y, TColour c, double coverage = 1);
  // Blends shader(x + 0.5, y + 0.5) over every pixel of [x0, x1) x [y0, y1).
  void Paint(int x0, int y0, int x1, int y1, const TShader& shader);
  // Fills the union of the contours, edges anti-aliased by their coverage.
  void Fill(const TShape& shape, const TShader& shader);
  void Fill(const TShape& shape, TColour c);
  void Fill(const TPath& path, const TShader& shader) { Fill(TShape{path}, shader); }
  void Fill(const TPath& path, TColour c) { Fill(TShape{path}, c); }
  // Draws source stretched over the rectangle (x, y, w, h), bilinear, colours
  // multiplied by tint.
  void Draw(const TCanvas& source, double x, double y, double w, double h,
            TColour tint = TColour{1, 1, 1, 1});

  // The 32-bit bit-field BMP: 56-byte information header, or the 124-byte one.
  std::string EncodeBMP(bool longHeader) const;

 private:
  float* At(int x, int y) { return &FPixels[(std::size_t(y) * FWidth + x) * 4]; }
  const float* At(int x, int y) const { return &FPixels[(std::size_t(y) * FWidth + x) * 4]; }

  int FWidth, FHeight;
  std::vector<float> FPixels;  // premultiplied RGBA
};
