#include "uBMP.hpp"

#include <GL/gl.h>

#include <cstdint>
#include <string>

static constexpr std::uint64_t FileHeaderSize = 14;
static constexpr std::uint64_t InfoHeaderSize = 16;

static std::uint16_t GetU16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

static std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

[[noreturn]] static void RefuseBitmap(const std::string& line) {
  WriteLine(line);
  Halt(ExitBadBitmap);
}

static void ReadHeader(TResourceStream& stream, std::uint8_t* header, std::uint64_t expected) {
  std::uint64_t got = stream.Read(header, expected);
  if (got != expected)
    RefuseBitmap("LoadTexture: ERROR: BMP Header Length mismatch! expected " + std::to_string(expected) +
                 " bytes, got " + std::to_string(got));
}

// The upload hands GL four bytes per pixel, bottom row first; anything else would make
// GL read more than the file holds.
static void RefuseUnsupportedPicture(std::uint32_t width, std::uint32_t height, std::uint16_t bitsPerPixel) {
  const std::string error = "[uBMP] LoadTexture: ERROR: ";
  if (bitsPerPixel != 32)
    RefuseBitmap(error + "unsupported Bits per Pixel " + std::to_string(bitsPerPixel) + ", only 32 is supported");
  if (height >= 0x80000000u) RefuseBitmap(error + "top-down pictures (negative height) are not supported");
  if (width == 0 || height == 0)
    RefuseBitmap(error + "empty picture " + std::to_string(width) + "x" + std::to_string(height));
  // Also catches widths of 2^31 and more, which GL would take as negative.
  if (std::uint64_t(width) * height * 4 > 0xFFFFFFFFu)
    RefuseBitmap(error + "picture too large: " + std::to_string(width) + "x" + std::to_string(height) +
                 " pixels need more than 4294967295 bytes");
}

TTexture LoadTexture(TResource& resource) {
  TTexture texture;
  texture.Name = ShortString(resource.Name);
  TResourceStream& stream = resource.Stream;

  std::uint8_t fileHeader[FileHeaderSize];
  stream.Seek(0);
  ReadHeader(stream, fileHeader, FileHeaderSize);
  if (fileHeader[0] != 'B' || fileHeader[1] != 'M')
    RefuseBitmap(std::string("[uBMP] LoadTexture: ERROR: BMP Header does not contain a ") + "valid header-field!");
  std::uint32_t pixelOffset = GetU32(fileHeader + 10);

  std::uint8_t infoHeader[InfoHeaderSize];
  ReadHeader(stream, infoHeader, InfoHeaderSize);
  std::uint32_t width = GetU32(infoHeader + 4);
  std::uint32_t height = GetU32(infoHeader + 8);
  std::uint16_t bitsPerPixel = GetU16(infoHeader + 14);
  std::uint32_t size = std::uint32_t(bitsPerPixel / 8) * width * height;

  WriteLine("[uBMP] LoadTexture: IMG dimensions " + std::to_string(width) + "x" + std::to_string(height));
  WriteLine("[uBMP] LoadTexture: Pixel Data starts at " + std::to_string(pixelOffset));
  WriteLine("[uBMP] LoadTexture: Pixel Data size is " + std::to_string(size) + " bytes");
  WriteLine("[uBMP] LoadTexture: Bits per Pixel " + std::to_string(bitsPerPixel));
  RefuseUnsupportedPicture(width, height, bitsPerPixel);

  // A view of the bytes where they lie: the pictures are not held twice.
  stream.Seek(pixelOffset);
  texture.Data = stream.ReadArray(size);
  texture.Width = std::int32_t(width);
  texture.Height = std::int32_t(height);

  GLuint id = 0;
  glGenTextures(1, &id);
  texture.TextureID = id;
  glBindTexture(GL_TEXTURE_2D, id);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, texture.Width, texture.Height, 0, GL_BGRA, GL_UNSIGNED_BYTE,
               texture.Data.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  return texture;
}
