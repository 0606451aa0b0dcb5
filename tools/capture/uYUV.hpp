// The frames' colours as the video stores them: BT.709 luma and colour difference,
// limited range (16-235 and 16-240), colour at half the width and height (4:2:0).
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of a width x height picture in planar 4:2:0: the Y plane, then U, then V.
inline std::size_t YUV420Bytes(std::int32_t width, std::int32_t height) {
  return std::size_t(width) * std::size_t(height) * 3 / 2;
}

// Converts a picture as OpenGL reads it back (rows from the bottom up, without gaps,
// four bytes a pixel: blue, green, red, alpha) into planar 4:2:0 with the top row
// first. Each U and V sample is the mean of a 2x2 block. Width and height are even.
void ConvertToYUV420(const std::uint8_t* bgra, std::int32_t width, std::int32_t height, std::uint8_t* yuv);
