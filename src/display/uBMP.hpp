// Turns a 32-bit BMP resource into a GL texture and its TTexture record.
#pragma once

#include <cstdint>
#include <string>

#include "display/uGLX.hpp"
#include "engine/uBundle.hpp"

// Reads the headers, logs the picture's figures and uploads the pixels as they lie in
// the file (GL_BGRA). Ends the process with exit code 1 on a bad header, and on a
// picture GL cannot take as stored (not 32 bits per pixel, top-down, wider or taller than
// GL_MAX_TEXTURE_SIZE, or 4 GiB of pixel data or more); short pixel data throws
// EStreamError("Stream read error"). A picture of width or height 0 reads nothing and
// gives an empty texture. A GL error after the upload (out of memory) ends the process
// with exit code 200. Needs a current GL context; leaves the new texture bound to
// GL_TEXTURE_2D.
TTexture LoadTexture(TResource& resource);

// The steps of LoadTexture that need no GL, for the fuzzer.
// What the two headers say, as LoadTexture reads them.
struct TBitmapHeader {
  std::uint32_t PixelOffset = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint16_t BitsPerPixel = 0;
  std::uint32_t Size = 0;  // bytes of pixel data: (bits per pixel / 8) x width x height
};
// Reads both headers from the start of `stream`. Returns the line that refuses them
// (too short, no "BM"), or an empty string.
std::string ReadBitmapHeader(TResourceStream& stream, TBitmapHeader& header);
// The line that refuses a picture GL cannot take as stored, or an empty string.
std::string CheckBitmapUpload(const TBitmapHeader& header);
// The pixel data, viewed in place; throws EStreamError("Stream read error") when the
// stream holds less. Empty, without reading, for a size of 0.
TUInt8DynArray ReadBitmapPixels(TResourceStream& stream, const TBitmapHeader& header);
