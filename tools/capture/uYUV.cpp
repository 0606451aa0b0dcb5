#include "uYUV.hpp"

// The BT.709 coefficients scaled to the limited range, in 256ths: luma 16 + (47 R +
// 157 G + 16 B) / 256; colour 128 + (112 B - 86 G - 26 R) / 256 and 128 + (112 R -
// 102 G - 10 B) / 256, each colour row summing to 0 so that greys stay grey. The
// products of four summed pixels fit in 32 bits and vectorize well.
static inline std::uint8_t Luma(const std::uint8_t* pixel) {
  return std::uint8_t((16 * pixel[0] + 157 * pixel[1] + 47 * pixel[2] + 16 * 256 + 128) >> 8);
}

// Compiled for the newest instruction sets too, picked when the program starts: on
// this machine's processors the conversion of a 1920x1080 frame takes about a
// quarter of the time of the baseline x86-64 code (half a millisecond). Not under
// ThreadSanitizer: the loader runs the picker before that runtime is up, and its
// instrumented code then crashes.
#if defined(__SANITIZE_THREAD__)
#define TOLVANE_INSTRUCTION_SET_CLONES
#else
#define TOLVANE_INSTRUCTION_SET_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
TOLVANE_INSTRUCTION_SET_CLONES void ConvertToYUV420(
    const std::uint8_t* bgra, std::int32_t width, std::int32_t height, std::uint8_t* yuv) {
  const std::size_t w = std::size_t(width);
  const std::size_t stride = w * 4;
  std::uint8_t* const planeY = yuv;
  std::uint8_t* const planeU = planeY + w * std::size_t(height);
  std::uint8_t* const planeV = planeU + (w / 2) * std::size_t(height / 2);
  for (std::int32_t row = 0; row < height; row += 2) {
    // Two rows of the picture from the top: the last rows OpenGL read.
    const std::uint8_t* upper = bgra + std::size_t(height - 1 - row) * stride;
    const std::uint8_t* lower = upper - stride;
    std::uint8_t* lumaUpper = planeY + std::size_t(row) * w;
    std::uint8_t* lumaLower = lumaUpper + w;
    for (std::size_t x = 0; x < w; ++x) {
      lumaUpper[x] = Luma(upper + 4 * x);
      lumaLower[x] = Luma(lower + 4 * x);
    }
    std::uint8_t* u = planeU + std::size_t(row / 2) * (w / 2);
    std::uint8_t* v = planeV + std::size_t(row / 2) * (w / 2);
    for (std::size_t x = 0; x < w / 2; ++x) {
      const std::uint8_t* a = upper + 8 * x;
      const std::uint8_t* b = lower + 8 * x;
      const int blue = a[0] + a[4] + b[0] + b[4];
      const int green = a[1] + a[5] + b[1] + b[5];
      const int red = a[2] + a[6] + b[2] + b[6];
      // Sums of four: 1024ths, rounded.
      u[x] = std::uint8_t((112 * blue - 86 * green - 26 * red + 128 * 1024 + 512) >> 10);
      v[x] = std::uint8_t((112 * red - 102 * green - 10 * blue + 128 * 1024 + 512) >> 10);
    }
  }
}
