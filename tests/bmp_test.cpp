// The BMP loader: header checks and refusals, the stream read error, the figures it
// logs, and the texture it uploads, read back from a real GL context.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "display/uBMP.hpp"
#include "display/uGLX.hpp"
#include "engine/uBundle.hpp"

namespace {

// Pixel bytes in which every position differs from its neighbours, alpha included.
std::string Pixels(std::size_t count) {
  // Since 37 is odd, the values run through all 256 bytes before they repeat: 11, 48, 85, 122 and
  // so on. Two neighbours differ by 37, so a shifted, swapped or dropped byte shows in a
  // comparison. An 8x8 picture takes 256 bytes, exactly one such run.
  std::string pixels(count, '\0');
  for (std::size_t i = 0; i < count; ++i) pixels[i] = char((i * 37 + 11) & 0xFF);
  return pixels;
}

// A BMP file as the bundle carries them: 14-byte file header, an information header of
// `infoSize` bytes (56 or 124), then `pixels`. The 124-byte form carries nonsense after
// the fields the loader reads, which it must not look at.
std::string MakeBmp(std::uint32_t width, std::uint32_t height, const std::string& pixels,
                    std::uint32_t infoSize = 56, std::uint16_t bitsPerPixel = 32) {
  // The pixels begin at 14 + 56 = 70 or 14 + 124 = 138. The tests repeat these two numbers as the
  // offset the loader must log.
  std::uint32_t offset = 14 + infoSize;
  std::string out;
  PutBMPHeader(out, width, height, bitsPerPixel, infoSize, std::uint32_t(pixels.size()));
  if (infoSize != 56) out.resize(30);  // nonsense from the compression field on
  // For the 124-byte form this fills bytes 30 to 137 with 0xA5. Width (18), height (22) and bits
  // per pixel (28) lie before the cut and survive it.
  out.resize(offset, char(0xA5));
  return out + pixels;
}

// The cast comes first so that the byte count is computed in `std::size_t` and does not wrap at 32
// bits.
std::string MakeBmp32(std::uint32_t width, std::uint32_t height, std::uint32_t infoSize = 56) {
  return MakeBmp(width, height, Pixels(std::size_t(width) * height * 4), infoSize);
}

// A resource whose stream views `bytes` the way bundle resources view the mapping.
TResource MakeResource(std::shared_ptr<const std::string> bytes, const std::string& name = "TEX_TEST") {
  // The stream gets a shared owner together with a raw pointer into the owner's string. The string
  // must not change while a stream or a texture made from it is alive, or the pointer would
  // dangle.
  TResource resource;
  resource.Name = name;
  resource.Stream =
      TResourceStream(bytes, reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  return resource;
}

// The bytes are copied into a shared string of their own, so the returned texture's Data stays
// valid after the local resource and the caller's string are gone.
TTexture LoadBytes(const std::string& bytes, const std::string& name = "TEX_TEST") {
  TResource resource = MakeResource(std::make_shared<const std::string>(bytes), name);
  return LoadTexture(resource);
}

// The four lines the loader logs before it judges the figures. Tests compare them with the
// complete output, so a change of wording in the loader has to be made here as well.
std::string FigureLines(const std::string& dimensions, std::uint32_t offset, std::uint32_t size,
                        std::uint32_t bitsPerPixel) {
  return "[uBMP] LoadTexture: IMG dimensions " + dimensions + "\n" +
         "[uBMP] LoadTexture: Pixel Data starts at " + std::to_string(offset) + "\n" +
         "[uBMP] LoadTexture: Pixel Data size is " + std::to_string(size) + " bytes\n" +
         "[uBMP] LoadTexture: Bits per Pixel " + std::to_string(bitsPerPixel) + "\n";
}

// Asks about whatever texture is bound to GL_TEXTURE_2D, so it must follow a load directly, before
// anything else is bound. GL leaves `value` alone when it reports an error, which then reads as 0.
GLint TextureParameter(GLenum name) {
  GLint value = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
  return value;
}

// Like TextureParameter this depends on the current binding; it looks at level 0, the full-size
// picture.
GLint LevelParameter(GLenum name) {
  GLint value = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, name, &value);
  return value;
}

// There is room for one number here, so `name` must be a state that GL answers with a single
// value.
GLint Integer(GLenum name) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

// Reads in the byte order the file stores (blue, green, red, alpha), so the result compares
// directly with the file's pixels. Rows of 4-byte pixels are multiples of 4, so GL's default pack
// alignment adds no padding. The texture stays bound afterwards.
std::string ReadBackBGRA(const TTexture& texture) {
  std::string bytes(std::size_t(texture.Width) * std::size_t(texture.Height) * 4, '\0');
  glBindTexture(GL_TEXTURE_2D, texture.TextureID);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, bytes.data());
  return bytes;
}

std::string DataOf(const TTexture& texture) {
  return std::string(reinterpret_cast<const char*>(texture.Data.data()), texture.Data.size());
}

// `output` is the complete text expected from the child process as plain characters; the test
// escapes it before using it as a pattern.
struct TRefusalCase {
  const char* label;
  std::string bytes;
  std::string output;
};

// GL's largest texture side, asked of a display of the test's own.
GLint LargestTextureSide() {
  // Asked on the first call and kept for the rest of the process. The display lives inside the
  // lambda, so it is closed again before the caller opens one of its own.
  static const GLint side = [] {
    TTolvaneDisplay display;
    return Integer(GL_MAX_TEXTURE_SIZE);
  }();
  return side;
}

// A picture that GL cannot take, wider or taller than its largest texture.
TRefusalCase BeyondTheLargestTexture(const char* label, std::uint32_t width, std::uint32_t height) {
  // With a limit of 16384, for example, the wide case is 16385x1 with 65540 pixel bytes. The file
  // is complete and the byte count small, so the side length is what gets it refused.
  const std::string dimensions = std::to_string(width) + "x" + std::to_string(height);
  return {label, MakeBmp32(width, height),
          FigureLines(dimensions, 70, width * height * 4, 32) + "[uBMP] LoadTexture: ERROR: picture " + dimensions +
              " is larger than GL_MAX_TEXTURE_SIZE " + std::to_string(LargestTextureSide()) + "\n"};
}

// A refusal ends the process, so each case loads in a child process whose exit code and complete
// output are compared. A loader that returned instead would fail the case.
TEST(BmpLoaderDeathTest, RefusesBadHeadersWithOneLineAndCode1) {
  REQUIRE_SERVER("DISPLAY");
  // In this style the child starts the test binary afresh and runs up to the statement under test.
  // A bare fork would copy a process in which LargestTextureSide has already used GL, with
  // whatever threads the driver started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This message carries no "[uBMP] " in front, unlike the others, and the anchored pattern would
  // not accept one.
  const std::string shortHeader = "LoadTexture: ERROR: BMP Header Length mismatch! expected ";
  const std::string badField =
      "[uBMP] LoadTexture: ERROR: BMP Header does not contain a valid header-field!\n";
  const std::string refused = "[uBMP] LoadTexture: ERROR: ";
  // 33 bytes: signature, chunk length, chunk name and 17 zeros. That is enough for both header
  // reads (14 and 16 bytes), so the signature check has to refuse it. The lengths are given
  // because the literals contain zero bytes.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) + std::string(17, '\0');
  std::string swapped = MakeBmp32(8, 8);
  swapped[0] = 'M';
  swapped[1] = 'B';
  std::string topDown = MakeBmp32(8, 8);
  // Height lies at byte 22. As an unsigned number -8 reads 4294967288, and 8 x 4294967288 x 4
  // wraps to 4294967040, the size in the expected log.
  PatchU32(topDown, 22, std::uint32_t(-8));

  // The header is read in two steps of 14 and 16 bytes: a 20-byte file passes the first and has 6
  // bytes left for the second. Logged sizes wrap at 32 bits: 65536 x 16384 x 4 is 2^32 and shows
  // as 0, 40000 x 30000 x 4 = 4800000000 shows as 505032704. The refusal must therefore rest on
  // the unwrapped product.
  const std::vector<TRefusalCase> cases = {
      {"empty resource", "", shortHeader + "14 bytes, got 0\n"},
      {"ten bytes", std::string("BM") + std::string(8, '\0'), shortHeader + "14 bytes, got 10\n"},
      {"short file header without a signature", std::string(13, 'x'), shortHeader + "14 bytes, got 13\n"},
      {"twenty bytes beginning with BM", std::string("BM") + std::string(18, '\0'), shortHeader + "16 bytes, got 6\n"},
      {"file header only", MakeBmp32(8, 8).substr(0, 14), shortHeader + "16 bytes, got 0\n"},
      {"a PNG file", png, badField},
      {"signature bytes swapped", swapped, badField},
      {"24 bits per pixel", MakeBmp(8, 8, Pixels(192), 56, 24),
       FigureLines("8x8", 70, 192, 24) + refused + "unsupported Bits per Pixel 24, only 32 is supported\n"},
      {"64 bits per pixel", MakeBmp(8, 8, Pixels(512), 56, 64),
       FigureLines("8x8", 70, 512, 64) + refused + "unsupported Bits per Pixel 64, only 32 is supported\n"},
      {"top-down rows (negative height)", topDown,
       FigureLines("8x4294967288", 70, 4294967040u, 32) + refused +
           "top-down pictures (negative height) are not supported\n"},
      {"size wraps to zero in 32 bits", MakeBmp(65536, 16384, ""),
       FigureLines("65536x16384", 70, 0, 32) + refused +
           "picture too large: 65536x16384 pixels need more than 4294967295 bytes\n"},
      {"size wraps to a small count", MakeBmp(40000, 30000, Pixels(64)),
       FigureLines("40000x30000", 70, 505032704u, 32) + refused +
           "picture too large: 40000x30000 pixels need more than 4294967295 bytes\n"},
      {"width that GL would take as negative", MakeBmp(0x80000000u, 1, ""),
       FigureLines("2147483648x1", 70, 0, 32) + refused +
           "picture too large: 2147483648x1 pixels need more than 4294967295 bytes\n"},
      BeyondTheLargestTexture("wider than GL allows", LargestTextureSide() + 1, 1),
      BeyondTheLargestTexture("taller than GL allows", 1, LargestTextureSide() + 1),
  };
  for (const TRefusalCase& c : cases) {
    // The display is opened inside the statement, so it belongs to the child. Standard output is
    // redirected because EXPECT_EXIT matches standard error, and the anchors at both ends make a
    // stray extra line a failure.
    EXPECT_EXIT(
        {
          TTolvaneDisplay display;
          STDOUT_TO_STDERR(LoadBytes(c.bytes));
        },
        testing::ExitedWithCode(1), "^" + EscapeRegex(c.output) + "$")
        << c.label;
  }
}

TEST(BmpLoader, ShortPixelDataThrowsTheStreamReadErrorAfterTheFigures) {
  REQUIRE_SERVER("DISPLAY");
  TTolvaneDisplay display;
  // The whole file has 70 + 256 = 326 bytes. The four variants are a file of 325 bytes and pixel
  // offsets of 327, 326 and 0xFFFFFFFF, none of which leaves 256 bytes to read.
  std::string oneByteShort = MakeBmp32(8, 8);
  oneByteShort.pop_back();
  std::string offsetPastEnd = MakeBmp32(8, 8);
  PatchU32(offsetPastEnd, 10, std::uint32_t(offsetPastEnd.size() + 1));
  std::string offsetAtEnd = MakeBmp32(8, 8);
  PatchU32(offsetAtEnd, 10, std::uint32_t(offsetAtEnd.size()));
  std::string farOffset = MakeBmp32(8, 8);
  PatchU32(farOffset, 10, 0xFFFFFFFFu);

  struct TCase {
    const char* label;
    std::string bytes;
    std::uint32_t offset;
  };
  const std::vector<TCase> cases = {
      {"pixel data one byte short", oneByteShort, 70},
      {"pixel offset past the end", offsetPastEnd, std::uint32_t(offsetPastEnd.size() + 1)},
      {"pixel offset at the end", offsetAtEnd, std::uint32_t(offsetAtEnd.size())},
      {"largest pixel offset", farOffset, 0xFFFFFFFFu},
  };
  for (const TCase& c : cases) {
    // Unbinding first gives the last check its meaning: a binding other than 0 afterwards can only
    // come from the load.
    glBindTexture(GL_TEXTURE_2D, 0);
    testing::internal::CaptureStdout();
    try {
      LoadBytes(c.bytes);
      ADD_FAILURE() << c.label << ": loaded";
    } catch (const EStreamError& error) {
      EXPECT_STREQ(error.what(), "Stream read error") << c.label;
    }
    // The size is computed from the header (8 x 8 x 4 = 256), not from the bytes present, and the
    // figures are logged before the pixels are read.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), FigureLines("8x8", c.offset, 256, 32)) << c.label;
    EXPECT_EQ(Integer(GL_TEXTURE_BINDING_2D), 0) << c.label << ": nothing is uploaded";
  }
}

// Width or height 0: no pixel byte is read, wherever the pixel data offset points, and
// GL makes an empty texture of it.
TEST(BmpLoader, AZeroSizedPictureReadsNothingAndGivesAnEmptyTexture) {
  REQUIRE_SERVER("DISPLAY");
  TTolvaneDisplay display;
  // An offset that fails with a stream error in the test above must be harmless when there are 0
  // bytes to read.
  std::string offsetPastEnd = MakeBmp(8, 0, "");
  PatchU32(offsetPastEnd, 10, 0xFFFFFFFFu);
  struct TCase {
    const char* label;
    std::string bytes;
    std::int32_t width, height;
    std::uint32_t offset;
  };
  const std::vector<TCase> cases = {
      {"zero width", MakeBmp(0, 8, ""), 0, 8, 70},
      {"zero height", MakeBmp(8, 0, ""), 8, 0, 70},
      {"zero width and height", MakeBmp(0, 0, ""), 0, 0, 70},
      {"zero height, pixel data offset past the end", offsetPastEnd, 8, 0, 0xFFFFFFFFu},
  };
  for (const TCase& c : cases) {
    // Without this, the "left bound" check could be met by the previous case's texture.
    glBindTexture(GL_TEXTURE_2D, 0);
    testing::internal::CaptureStdout();
    TTexture texture = LoadBytes(c.bytes);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              FigureLines(std::to_string(c.width) + "x" + std::to_string(c.height), c.offset, 0, 32))
        << c.label;
    EXPECT_EQ(texture.Width, c.width) << c.label;
    EXPECT_EQ(texture.Height, c.height) << c.label;
    EXPECT_TRUE(texture.Data.empty()) << c.label;
    EXPECT_NE(texture.TextureID, 0u) << c.label;
    EXPECT_EQ(GLuint(Integer(GL_TEXTURE_BINDING_2D)), texture.TextureID) << c.label << ": left bound";
    // The product is 0 as soon as one side is, so this holds for a missing width, a missing height
    // or both.
    EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH) * LevelParameter(GL_TEXTURE_HEIGHT), 0) << c.label;
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.label;
  }
}

// A GL without the memory to store a picture (out of memory) would leave its texture
// empty and its layer blank.
TEST(BmpLoaderDeathTest, AnUploadGLCannotStoreEndsWithItsLineAndCode200) {
  REQUIRE_SERVER("DISPLAY");
  if (!AddressSpaceCanBeLimited()) GTEST_SKIP() << "a sanitizer's allocator aborts when memory runs out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 2048 x 2048 x 4 is 16 MiB. The picture is built before the address space shrinks, and the
  // loader views these bytes without copying, so the memory runs out in GL's own storage.
  TResource picture = MakeResource(std::make_shared<const std::string>(MakeBmp32(2048, 2048)), "TEX_SUN");
  // The order matters: the display needs memory to open, so the limit of 8 MiB is set after it and
  // before the load. The pattern is anchored at the end alone, which allows other output before
  // the figures.
  EXPECT_EXIT(
      {
        TTolvaneDisplay display;
        // Room for much, but not for the 16 MiB the texture needs.
        LeaveAddressSpace(8 << 20);
        STDOUT_TO_STDERR(LoadTexture(picture));
      },
      testing::ExitedWithCode(200),
      EscapeRegex(FigureLines("2048x2048", 70, 16777216, 32) +
                  "[uBMP] LoadTexture: uploading TEX_SUN: GL ERROR: out of memory\n") + "$");
}

// Both header lengths of the bundle, and a picture with rows that are not a multiple of
// 8 bytes: each is uploaded exactly as stored and read back unchanged.
TEST(BmpLoader, UploadsThePixelsAsStoredWithNearestFilters) {
  REQUIRE_SERVER("DISPLAY");
  TTolvaneDisplay display;
  struct TCase {
    std::uint32_t width, height, infoSize;
  };
  // The first two cases must stay an 8x8 pair with different header lengths, because they are
  // compared by index after the loop. The 5x3 picture has rows of 20 bytes.
  const std::vector<TCase> cases = {{8, 8, 124}, {8, 8, 56}, {5, 3, 56}, {1, 1, 124}};
  std::vector<TTexture> loaded;
  for (const TCase& c : cases) {
    std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " with a " +
                        std::to_string(c.infoSize) + "-byte header";
    // The 14 extra bytes show that the loader takes its length from the header and does not read
    // to the end of the resource.
    auto bytes = std::make_shared<const std::string>(MakeBmp32(c.width, c.height, c.infoSize) + "trailing bytes");
    TResource resource = MakeResource(bytes, "TEX_SPARK0");
    std::uint32_t offset = 14 + c.infoSize;
    std::uint32_t size = c.width * c.height * 4;

    testing::internal::CaptureStdout();
    TTexture texture = LoadTexture(resource);
    std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(log, FigureLines(std::to_string(c.width) + "x" + std::to_string(c.height), offset, size, 32)) << label;
    EXPECT_EQ(texture.Name, "TEX_SPARK0");
    EXPECT_EQ(texture.Width, std::int32_t(c.width)) << label;
    EXPECT_EQ(texture.Height, std::int32_t(c.height)) << label;
    ASSERT_EQ(texture.Data.size(), size) << label;
    EXPECT_EQ(DataOf(texture), bytes->substr(offset, size)) << label;
    EXPECT_EQ(texture.Data.data(), reinterpret_cast<const std::uint8_t*>(bytes->data()) + offset)
        << label << ": Data views the resource's bytes, no copy";

    EXPECT_NE(texture.TextureID, 0u) << label;
    EXPECT_EQ(GLuint(Integer(GL_TEXTURE_BINDING_2D)), texture.TextureID) << label << ": left bound";
    // GL's own defaults are linear magnification and a mipmap filter for minification. With a
    // single level the latter would leave the texture incomplete, so both filters have to be set
    // by the loader.
    EXPECT_EQ(TextureParameter(GL_TEXTURE_MAG_FILTER), GL_NEAREST) << label;
    EXPECT_EQ(TextureParameter(GL_TEXTURE_MIN_FILTER), GL_NEAREST) << label;
    EXPECT_EQ(TextureParameter(GL_TEXTURE_WRAP_S), GL_REPEAT) << label << ": wrap modes untouched";
    EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA) << label;
    EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH), std::int32_t(c.width)) << label;
    EXPECT_EQ(LevelParameter(GL_TEXTURE_HEIGHT), std::int32_t(c.height)) << label;
    // 4 is GL's default and already fits 4-byte pixels; a changed value would leak into later
    // uploads.
    EXPECT_EQ(Integer(GL_UNPACK_ALIGNMENT), 4) << label << ": pixel-store state untouched";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << label;
    EXPECT_EQ(ReadBackBGRA(texture), DataOf(texture)) << label;
    loaded.push_back(texture);
  }
  EXPECT_EQ(DataOf(loaded[0]), DataOf(loaded[1])) << "the header length changes nothing";
  EXPECT_EQ(ReadBackBGRA(loaded[0]), ReadBackBGRA(loaded[1]));
  EXPECT_NE(loaded[0].TextureID, loaded[1].TextureID) << "every picture gets its own texture";
}

TEST(BmpLoader, CopiesShareOneDataReleasedWithTheLast) {
  REQUIRE_SERVER("DISPLAY");
  TTolvaneDisplay display;
  auto bytes = std::make_shared<const std::string>(MakeBmp32(8, 8));
  // A weak pointer sees when the bytes are released without keeping them alive itself.
  std::weak_ptr<const std::string> watch = bytes;
  std::string longName = "TEX_" + std::string(300, 'X');
  // Held by pointer so that the test can destroy the original and the copy at moments of its
  // choosing.
  auto texture = std::make_unique<TTexture>();
  {
    // Moving `bytes` leaves the test without a share, and the resource ends with this block. After
    // it the texture's Data is the sole owner, hence the count of 1 below.
    TResource resource = MakeResource(std::move(bytes), longName);
    testing::internal::CaptureStdout();
    *texture = LoadTexture(resource);
    testing::internal::GetCapturedStdout();
  }
  // The name has 4 + 300 = 304 characters and is cut to 255.
  EXPECT_EQ(texture->Name, longName.substr(0, 255));
  EXPECT_EQ(texture->Data.UseCount(), 1);
  auto copy = std::make_unique<TTexture>(*texture);
  EXPECT_EQ(copy->Data.data(), texture->Data.data());
  EXPECT_EQ(texture->Data.UseCount(), 2);
  EXPECT_EQ(copy->Name, texture->Name);
  EXPECT_EQ(copy->TextureID, texture->TextureID);

  texture.reset();
  EXPECT_FALSE(watch.expired()) << "a copy still holds the bytes";
  EXPECT_EQ(DataOf(*copy), Pixels(256));
  copy.reset();
  EXPECT_TRUE(watch.expired()) << "released with the last copy";
}

// The program's own pictures, straight from its bundle: Data views the mapping.
TEST(BmpLoader, LoadsPicturesOfTheRealBundle) {
  REQUIRE_SERVER("DISPLAY");
  TTolvaneDisplay display;
  TResourceBundle bundle = TResourceBundle::Open(TOLVANE_PROGRAM);
  struct TCase {
    std::string name;
    std::int32_t width, height;
    std::uint32_t offset;
  };
  // The offsets are 14 + 124 for the spark and 14 + 56 for the others, so both header lengths of
  // the bundle are met.
  const std::vector<TCase> cases = {
      {"TEX_SPARK0", 8, 8, 138}, {"TEX_SUN", 512, 512, 70}, {"TEX_BOAT", 5855, 1111, 70}};
  for (const TCase& c : cases) {
    bool found = false;
    for (std::size_t i = 0; i < bundle.Count(); ++i) {
      TResource resource = bundle.Item(i);
      if (resource.Name != c.name) continue;
      found = true;
      testing::internal::CaptureStdout();
      TTexture texture = LoadTexture(resource);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(texture.Width, c.width) << c.name;
      EXPECT_EQ(texture.Height, c.height) << c.name;
      EXPECT_EQ(texture.Data.size(), std::size_t(c.width) * std::size_t(c.height) * 4) << c.name;
      // A second stream of the same item, moved to the pixel offset, gives the address of the
      // first pixel. Equal addresses mean that both items share one set of bytes.
      TResource view = bundle.Item(i);
      view.Stream.Seek(c.offset);
      EXPECT_EQ(texture.Data.data(), view.Stream.ReadArray(1).data()) << c.name << ": no copy of the pixels";
      EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH), c.width) << c.name;
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.name;
    }
    // Without this, a name absent from the bundle would skip the checks above and pass.
    EXPECT_TRUE(found) << c.name;
  }
}

}  // namespace
