// tolvane-icon: paints the desktop's icon from the show's own pictures: the ship against
// the sun over the evening sea, in a rounded square, as PNG files of the hicolor theme.
//
//   tolvane-icon --bundle FILE --output FOLDER --sizes N...
//
// The pictures come from the asset bundle (a program, or a bundle alone): TEX_BACKGROUND,
// TEX_SUN and TEX_BOAT. Writes FOLDER/NxN/apps/tolvane.png for every size N.
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/uBundle.hpp"

namespace {

// The size everything is composed at, before it is scaled down to each icon's.
constexpr int CanvasSide = 1024;

// A picture of premultiplied RGBA floats, row 0 at the top.
struct TPicture {
  int Width = 0, Height = 0;
  std::vector<float> Pixels;  // r, g, b, a
  float* At(int x, int y) { return &Pixels[(std::size_t(y) * std::size_t(Width) + std::size_t(x)) * 4]; }
  const float* At(int x, int y) const {
    return &Pixels[(std::size_t(y) * std::size_t(Width) + std::size_t(x)) * 4];
  }
};

TPicture MakePicture(int width, int height) {
  TPicture picture;
  picture.Width = width;
  picture.Height = height;
  picture.Pixels.assign(std::size_t(width) * std::size_t(height) * 4, 0.0f);
  return picture;
}

std::uint32_t U32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// The bundle's BMP pictures: 32 bits a pixel, blue, green, red, alpha; bottom row first.
TPicture ReadPicture(const TResourceBundle& bundle, const std::string& name) {
  for (std::size_t i = 0; i < bundle.Count(); ++i) {
    if (bundle.Name(i) != name) continue;
    TUInt8DynArray bytes = bundle.Item(i).Stream.Content();
    if (bytes.size() < 54 || bytes.data()[0] != 'B' || bytes.data()[1] != 'M')
      throw std::runtime_error(name + " is not a BMP picture");
    const std::uint8_t* b = bytes.data();
    std::uint32_t offset = U32(b + 10), width = U32(b + 18), height = U32(b + 22);
    if ((b[28] | b[29] << 8) != 32 || width == 0 || height == 0 || width > 65536 ||
        height > 65536 || offset + std::uint64_t(width) * height * 4 > bytes.size())
      throw std::runtime_error(name + " is not a 32-bit BMP picture of its stated size");
    TPicture picture = MakePicture(int(width), int(height));
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* s = b + offset + (std::uint64_t(height - 1 - y) * width + x) * 4;
        float* d = picture.At(int(x), int(y));
        float a = s[3] / 255.0f;
        d[0] = s[2] / 255.0f * a;
        d[1] = s[1] / 255.0f * a;
        d[2] = s[0] / 255.0f * a;
        d[3] = a;
      }
    return picture;
  }
  throw std::runtime_error("the bundle has no " + name);
}

// Scales the picture's area from (x0, y0) to (x1, y1) to width x height by averaging
// the source area under each pixel, so that nothing of a thin mast is lost or aliased.
TPicture Resample(const TPicture& source, double x0, double y0, double x1, double y1, int width, int height) {
  // One axis at a time: the weights of the source columns (or rows) under each target one.
  auto weights = [](double from, double to, int count, int limit) {
    std::vector<std::vector<std::pair<int, float>>> all{std::size_t(count)};
    double step = (to - from) / count;
    for (int i = 0; i < count; ++i) {
      double a = from + i * step, b = a + step;
      for (int s = std::max(0, int(std::floor(a))); s < std::min(limit, int(std::ceil(b))); ++s) {
        double w = std::min(b, s + 1.0) - std::max(a, double(s));
        if (w > 0) all[std::size_t(i)].emplace_back(s, float(w / step));
      }
    }
    return all;
  };
  auto columns = weights(x0, x1, width, source.Width), rows = weights(y0, y1, height, source.Height);
  TPicture wide = MakePicture(width, source.Height);
  for (int y = 0; y < source.Height; ++y)
    for (int x = 0; x < width; ++x)
      for (auto [s, w] : columns[std::size_t(x)])
        for (int c = 0; c < 4; ++c) wide.At(x, y)[c] += source.At(s, y)[c] * w;
  TPicture result = MakePicture(width, height);
  for (int y = 0; y < height; ++y)
    for (auto [s, w] : rows[std::size_t(y)])
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 4; ++c) result.At(x, y)[c] += wide.At(x, s)[c] * w;
  return result;
}

// Lays `top` over `bottom` at (left, up), both premultiplied.
void Over(TPicture& bottom, const TPicture& top, int left, int up) {
  for (int y = 0; y < top.Height; ++y)
    for (int x = 0; x < top.Width; ++x) {
      int bx = left + x, by = up + y;
      if (bx < 0 || by < 0 || bx >= bottom.Width || by >= bottom.Height) continue;
      const float* t = top.At(x, y);
      float* b = bottom.At(bx, by);
      for (int c = 0; c < 4; ++c) b[c] = t[c] + b[c] * (1.0f - t[3]);
    }
}

// Cuts the canvas to a rounded square with a margin, the corners smoothed over a pixel.
void RoundCorners(TPicture& canvas, double margin, double radius) {
  const double side = canvas.Width;
  for (int y = 0; y < canvas.Height; ++y)
    for (int x = 0; x < canvas.Width; ++x) {
      double px = x + 0.5, py = y + 0.5;
      double cx = std::clamp(px, margin + radius, side - margin - radius);
      double cy = std::clamp(py, margin + radius, side - margin - radius);
      double outside = std::hypot(px - cx, py - cy) - radius;
      double edge = std::min(std::min(px - margin, side - margin - px), std::min(py - margin, side - margin - py));
      float coverage = float(std::clamp(std::min(0.5 - outside, edge + 0.5), 0.0, 1.0));
      for (int c = 0; c < 4; ++c) canvas.At(x, y)[c] *= coverage;
    }
}

TPicture ComposeIcon(const TResourceBundle& bundle) {
  const TPicture background = ReadPicture(bundle, "TEX_BACKGROUND");
  const TPicture sun = ReadPicture(bundle, "TEX_SUN");
  const TPicture boat = ReadPicture(bundle, "TEX_BOAT");
  const double side = CanvasSide;
  // The sky and the sea of the background's right half, where the sun stands in the show.
  double skySide = background.Height * 0.62;
  double skyLeft = background.Width - skySide, skyTop = background.Height * 0.08;
  TPicture canvas = Resample(background, skyLeft, skyTop, skyLeft + skySide, skyTop + skySide, CanvasSide, CanvasSide);
  // The sun large behind the ship's masts.
  int sunSide = int(side * 0.92);
  Over(canvas, Resample(sun, 0, 0, sun.Width, sun.Height, sunSide, sunSide), int(side * 0.5 - sunSide / 2.0),
       int(side * 0.46 - sunSide / 2.0));
  // The ship's middle, two masts and the hull, across the whole width.
  double cutLeft = boat.Width * 0.36, cutWidth = boat.Width * 0.40;
  int boatHeight = int(std::lround(boat.Height * side / cutWidth));
  Over(canvas, Resample(boat, cutLeft, 0, cutLeft + cutWidth, boat.Height, CanvasSide, boatHeight), 0,
       int(side * 0.86) - boatHeight);
  RoundCorners(canvas, side * 0.04, side * 0.16);
  return canvas;
}

void MakeFolders(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

void WritePNG(const TPicture& picture, const std::string& path) {
  MakeFolders(path);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    throw std::runtime_error("libpng cannot write " + path);
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, png_uint_32(picture.Width), png_uint_32(picture.Height), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(std::size_t(picture.Width) * 4);
  for (int y = 0; y < picture.Height; ++y) {
    for (int x = 0; x < picture.Width; ++x) {
      const float* p = picture.At(x, y);
      float a = p[3];
      for (int c = 0; c < 3; ++c)
        row[std::size_t(x) * 4 + std::size_t(c)] = png_byte(std::lround(std::clamp(a > 0 ? p[c] / a : 0.0f, 0.0f, 1.0f) * 255));
      row[std::size_t(x) * 4 + 3] = png_byte(std::lround(std::clamp(a, 0.0f, 1.0f) * 255));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundlePath, output;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bundle" && i + 1 < argc) {
      bundlePath = argv[++i];
    } else if (a == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "--sizes") {
      while (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) sizes.push_back(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: tolvane-icon --bundle FILE --output FOLDER --sizes N...\n");
      return 2;
    }
  }
  if (bundlePath.empty() || output.empty() || sizes.empty() ||
      std::any_of(sizes.begin(), sizes.end(), [](int s) { return s < 16 || s > CanvasSide; })) {
    std::fprintf(stderr, "usage: tolvane-icon --bundle FILE --output FOLDER --sizes N... (16 to %d)\n", CanvasSide);
    return 2;
  }
  try {
    TPicture canvas = ComposeIcon(TResourceBundle::Open(bundlePath));
    for (int size : sizes) {
      const std::string side = std::to_string(size);
      WritePNG(Resample(canvas, 0, 0, CanvasSide, CanvasSide, size, size),
               output + "/" + side + "x" + side + "/apps/tolvane.png");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[tolvane-icon] ERROR: %s\n", e.what());
    return 1;
  }
  return 0;
}
