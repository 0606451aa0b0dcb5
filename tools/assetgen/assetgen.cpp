// Makes every resource the program carries: the pictures, the song and the font.
// Placeholder pictures and song until the artwork lands.
//
//   tolvane-assetgen --font FONT.ttf --output DIR
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

static void PutU16(std::string& out, std::uint32_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char((v >> 8) & 0xFF));
}
static void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}

// A 32-bit bottom-up BITFIELDS BMP with a 56-byte (or 124-byte) information header.
static std::string MakeBMP(int width, int height, bool longHeader, std::uint32_t bgra) {
  std::uint32_t infoSize = longHeader ? 124 : 56;
  std::uint32_t offset = 14 + infoSize;
  std::uint32_t imageSize = 4u * std::uint32_t(width) * std::uint32_t(height);
  std::string out;
  out += "BM";
  PutU32(out, offset + imageSize);
  PutU32(out, 0);
  PutU32(out, offset);
  PutU32(out, infoSize);
  PutU32(out, std::uint32_t(width));
  PutU32(out, std::uint32_t(height));
  PutU16(out, 1);
  PutU16(out, 32);
  PutU32(out, 3);
  PutU32(out, imageSize);
  PutU32(out, 2835);
  PutU32(out, 2835);
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, 0x00FF0000);
  PutU32(out, 0x0000FF00);
  PutU32(out, 0x000000FF);
  PutU32(out, 0xFF000000);
  out.resize(offset, '\0');
  out.reserve(offset + imageSize);
  for (std::uint32_t i = 0; i < std::uint32_t(width) * std::uint32_t(height); ++i) PutU32(out, bgra);
  return out;
}

int main(int argc, char** argv) {
  std::string font, dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--font") font = argv[i + 1];
    if (a == "--output") dir = argv[i + 1];
  }
  if (font.empty() || dir.empty()) {
    std::fprintf(stderr, "usage: tolvane-assetgen --font FONT.ttf --output DIR\n");
    return 2;
  }
  mkdir(dir.c_str(), 0755);
  std::vector<std::string> manifest;
  auto save = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    manifest.push_back(name + "=" + dir + "/" + name);
  };
  std::ifstream in(font, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tolvane-assetgen: cannot read the font %s\n", font.c_str());
    return 1;
  }
  save("FONT", std::string(std::istreambuf_iterator<char>(in), {}));

  const std::uint32_t frames = 1665811;
  std::string wav = "RIFF";
  PutU32(wav, 36 + frames * 2);
  wav += "WAVEfmt ";
  PutU32(wav, 16);
  PutU16(wav, 1);
  PutU16(wav, 1);
  PutU32(wav, 44100);
  PutU32(wav, 88200);
  PutU16(wav, 2);
  PutU16(wav, 16);
  wav += "data";
  PutU32(wav, frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i)
    PutU16(wav, std::uint16_t(std::int16_t(8000 * std::sin(2 * M_PI * 441.0 * i / 44100.0))));
  save("SONG", wav);

  struct Picture { const char* name; int w, h; bool longHeader; std::uint32_t colour; };
  std::vector<Picture> pictures = {
      {"TEX_BACKGROUND", 1920, 1080, false, 0xFF804020}, {"TEX_BOAT", 5855, 1111, false, 0x80402010},
      {"TEX_SUN", 512, 512, false, 0xFF40C0FF},          {"TEX_WATER", 1920, 1080, false, 0x80804000},
      {"TEX_PLANKS", 300, 300, false, 0xFF305080},       {"TEX_STICK", 16, 16, false, 0xFF204060},
      {"TEX_PORKCHOP", 16, 16, false, 0xFF8080FF},       {"TEX_OLD_BACKGROUND", 1920, 1080, false, 0xFF603010},
      {"TEX_OLD_WATER", 1920, 1080, false, 0xFF602000},  {"TEX_SZENE", 1920, 1080, false, 0xFF202020},
      {"TEX_BOOT", 1920, 1080, false, 0xFF000000},       {"TEX_BLUESCREEN", 1920, 1080, false, 0xFFA00000},
      {"TEX_NIGHT", 1920, 1080, false, 0xFF200808},      {"TEX_OLD_BOAT", 3649, 203, false, 0xFF204080},
      {"TEX_OLD_SUN", 1000, 1000, false, 0xFF00C0FF},    {"TEX_GREETZ", 1920, 6160, false, 0xFF101010},
      {"TEX_CREDITS", 1920, 6160, false, 0xFF101018}};
  for (int i = 0; i < 8; ++i)
    pictures.push_back({nullptr, 8, 8, true, 0xFF00FFFF});
  int spark = 0;
  for (const Picture& p : pictures) {
    std::string name = p.name ? p.name : "TEX_SPARK" + std::to_string(spark++);
    save(name, MakeBMP(p.w, p.h, p.longHeader, p.colour));
  }

  std::ofstream out(dir + "/manifest.txt");
  for (const std::string& line : manifest) out << line << "\n";
  return 0;
}
