#include "display/uBMP.hpp"

#include <GL/gl.h>

static constexpr std::uint64_t FileHeaderSize = 14;
static constexpr std::uint64_t InfoHeaderSize = 16;

[[noreturn]] static void RefuseBitmap(const std::string& line) {
  WriteLine(line);
  Halt(ExitBadBitmap);
}

// False, with the line that says so, when fewer than `expected` bytes arrive.
static bool ReadHeaderBytes(TResourceStream& stream, std::uint8_t* header, std::uint64_t expected,
                            std::string& refusal) {
  std::uint64_t got = stream.Read(header, expected);
  if (got == expected) return true;
  refusal = "LoadTexture: ERROR: BMP Header Length mismatch! expected " + std::to_string(expected) +
            " bytes, got " + std::to_string(got);
  return false;
}

std::string ReadBitmapHeader(TResourceStream& stream, TBitmapHeader& header) {
  std::string refusal;
  std::uint8_t fileHeader[FileHeaderSize];
  stream.Seek(0);
  if (!ReadHeaderBytes(stream, fileHeader, FileHeaderSize, refusal)) return refusal;
  if (fileHeader[0] != 'B' || fileHeader[1] != 'M')
    return std::string("[uBMP] LoadTexture: ERROR: BMP Header does not contain a ") + "valid header-field!";

  std::uint8_t infoHeader[InfoHeaderSize];
  if (!ReadHeaderBytes(stream, infoHeader, InfoHeaderSize, refusal)) return refusal;
  header.PixelOffset = GetU32(fileHeader + 10);
  header.Width = GetU32(infoHeader + 4);
  header.Height = GetU32(infoHeader + 8);
  header.BitsPerPixel = GetU16(infoHeader + 14);
  header.Size = std::uint32_t(header.BitsPerPixel / 8) * header.Width * header.Height;
  return "";
}

// The upload hands GL four bytes per pixel, bottom row first; anything else would make
// GL read more than the file holds. A picture of width or height 0 passes: GL reads
// nothing of it and makes an empty texture.
std::string CheckBitmapUpload(const TBitmapHeader& header) {
  const std::string error = "[uBMP] LoadTexture: ERROR: ";
  const std::string dimensions = std::to_string(header.Width) + "x" + std::to_string(header.Height);
  if (header.BitsPerPixel != 32)
    return error + "unsupported Bits per Pixel " + std::to_string(header.BitsPerPixel) + ", only 32 is supported";
  if (header.Height >= 0x80000000u) return error + "top-down pictures (negative height) are not supported";
  // Also catches widths of 2^31 and more, which GL would take as negative, unless the
  // height is 0.
  if (std::uint64_t(header.Width) * header.Height * 4 > 0xFFFFFFFFu)
    return error + "picture too large: " + dimensions + " pixels need more than 4294967295 bytes";
  return "";
}

TUInt8DynArray ReadBitmapPixels(TResourceStream& stream, const TBitmapHeader& header) {
  // Reading nothing cannot fail, wherever the pixel data offset points.
  if (header.Size == 0) return TUInt8DynArray();
  // A view of the bytes where they lie: the pictures are not held twice.
  stream.Seek(header.PixelOffset);
  return stream.ReadArray(header.Size);
}

TTexture LoadTexture(TResource& resource) {
  TTexture texture;
  texture.Name = ShortString(resource.Name);

  TBitmapHeader header;
  std::string refusal = ReadBitmapHeader(resource.Stream, header);
  if (!refusal.empty()) RefuseBitmap(refusal);

  WriteLine("[uBMP] LoadTexture: IMG dimensions " + std::to_string(header.Width) + "x" +
            std::to_string(header.Height));
  WriteLine("[uBMP] LoadTexture: Pixel Data starts at " + std::to_string(header.PixelOffset));
  WriteLine("[uBMP] LoadTexture: Pixel Data size is " + std::to_string(header.Size) + " bytes");
  WriteLine("[uBMP] LoadTexture: Bits per Pixel " + std::to_string(header.BitsPerPixel));
  refusal = CheckBitmapUpload(header);
  if (!refusal.empty()) RefuseBitmap(refusal);
  // GL refuses a larger picture without a word, and the layer would draw a white box.
  GLint maxSide = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
  if (header.Width > std::uint32_t(maxSide) || header.Height > std::uint32_t(maxSide))
    RefuseBitmap("[uBMP] LoadTexture: ERROR: picture " + std::to_string(header.Width) + "x" +
                 std::to_string(header.Height) + " is larger than GL_MAX_TEXTURE_SIZE " + std::to_string(maxSide));

  texture.Data = ReadBitmapPixels(resource.Stream, header);
  texture.Width = std::int32_t(header.Width);
  texture.Height = std::int32_t(header.Height);

  texture.TextureID = UploadTexture(texture.Data, texture.Width, texture.Height, texture.Height, GL_BGRA, false,
                                    "[uBMP] LoadTexture: uploading " + texture.Name);
  return texture;
}
