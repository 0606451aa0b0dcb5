// The desktop's icon as the build paints it from the bundle's pictures: every size of
// the hicolor theme, a rounded square whose corners are clear, and at 48 px still the
// dark ship against the bright sun.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport.hpp"

namespace {

struct TImage {
  std::uint32_t Width = 0, Height = 0;
  std::vector<std::uint8_t> Pixels;  // RGBA rows, top first
  const std::uint8_t* At(std::uint32_t x, std::uint32_t y) const { return &Pixels[(y * Width + x) * 4]; }
};

// Reads an 8-bit RGBA PNG with libpng's simplified API; empty when it cannot.
TImage ReadPNG(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  TImage image;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return image;
  png.format = PNG_FORMAT_RGBA;
  image.Pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.Pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return image;
  }
  image.Width = png.width;
  image.Height = png.height;
  return image;
}

double Brightness(const std::uint8_t* p) { return (p[0] + p[1] + p[2]) / 3.0; }

TEST(Icon, EverySizeIsARoundedSquareOfTheShipAgainstTheSun) {
  for (std::uint32_t size : {48u, 64u, 128u, 256u, 512u}) {
    SCOPED_TRACE(size);
    const std::string side = std::to_string(size);
    const TImage icon = ReadPNG(std::string(TOLVANE_ICON_DIR) + "/" + side + "x" + side + "/apps/tolvane.png");
    ASSERT_EQ(icon.Width, size);
    ASSERT_EQ(icon.Height, size);
    // The corners are clear, the middle is opaque.
    for (std::uint32_t x : {0u, size - 1})
      for (std::uint32_t y : {0u, size - 1}) EXPECT_EQ(icon.At(x, y)[3], 0) << x << "," << y;
    EXPECT_EQ(icon.At(size / 2, size / 2)[3], 255);
    // The sun's bright disk above the ship's dark hull, which crosses the whole width.
    double brightest = 0;
    for (std::uint32_t y = size / 8; y < size / 2; ++y)
      for (std::uint32_t x = size / 4; x < size * 3 / 4; ++x) brightest = std::max(brightest, Brightness(icon.At(x, y)));
    EXPECT_GT(brightest, 230) << "no sun";
    std::uint32_t darkColumns = 0;
    for (std::uint32_t x = size / 8; x < size * 7 / 8; ++x) {
      bool dark = false;
      for (std::uint32_t y = size / 2; y < size * 7 / 8; ++y) dark |= Brightness(icon.At(x, y)) < 40;
      darkColumns += dark;
    }
    EXPECT_GE(darkColumns, size * 3 / 4 * 9 / 10) << "the hull does not cross the icon";
  }
}

}  // namespace
