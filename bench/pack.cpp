// Writes the pack that the floor programs map: the font atlas made by the program's own
// generator and the pixel bytes of every picture in the program's bundle.
//
//   tolvane-bench-pack <program with bundle> <pack file>
//
// Needs an X server with GL in DISPLAY (the atlas generator uploads its texture).
#include <GL/gl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/uBundle.hpp"
#include "engine/uScene.hpp"
#include "pack.hpp"
#include "text/uFont.hpp"
#include "display/uGLX.hpp"

namespace {

// Assembles the value byte by byte, lowest byte first, so the result depends on neither the host's
// byte order nor the alignment of p: the bytes 36 04 00 00 (hex) give 0x436 = 1078. Each byte is
// widened before its shift, which keeps the shift by 24 out of the sign bit of an int.
std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// A table entry together with the bytes it describes. Bytes is borrowed and never freed here, so
// its source has to stay alive until the write loop has run.
struct TPiece {
  TPackTexture Entry{};
  const std::uint8_t* Bytes = nullptr;
};

// Rounds up to the next multiple of PackAlignment; a multiple stays as it is. Were the alignment
// 4096, 4097 would become 8192 and 8192 would stay.
std::uint64_t Align(std::uint64_t at) { return (at + PackAlignment - 1) / PackAlignment * PackAlignment; }

// pwrite may take only part of the bytes, so the loop goes on with the rest. It leaves the
// descriptor's own position alone, so the parts can be written in any order. A size of 0 succeeds
// without a call.
bool WriteAt(int fd, const void* bytes, std::uint64_t size, std::uint64_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    ssize_t n = pwrite(fd, p, size, off_t(offset));
    if (n <= 0) return false;
    p += n;
    size -= std::uint64_t(n);
    offset += std::uint64_t(n);
  }
  return true;
}

// The pixel bytes of a 32-bit BMP resource, where the program's loader finds them.
bool PictureOf(TResource& resource, TPiece& piece) {
  TResourceStream& stream = resource.Stream;
  std::uint8_t header[30];
  stream.Seek(0);
  if (stream.Read(header, sizeof(header)) != sizeof(header)) return false;
  std::uint32_t offset = GetU32(header + 10);
  piece.Entry.Width = std::int32_t(GetU32(header + 18));
  piece.Entry.Height = std::int32_t(GetU32(header + 22));
  piece.Entry.Format = GL_BGRA;
  // Widened before multiplying, so the product is formed in 64 bits; 1420 x 720 pixels give
  // 4089600 bytes.
  piece.Entry.Size = std::uint64_t(piece.Entry.Width) * std::uint64_t(piece.Entry.Height) * 4;
  stream.Seek(offset);
  piece.Bytes = stream.ReadArray(piece.Entry.Size).data();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <program with bundle> <pack file>\n", argv[0]);
    return 2;
  }
  try {
    TResourceBundle bundle = TResourceBundle::Open(argv[1]);
    // The generator logs as it does in the program; that is no part of the pack.
    std::FILE* log = std::freopen("/dev/null", "w", stdout);
    (void)log;
    TTolvaneDisplay display;

    std::vector<TPiece> pieces;
    // Outlives the loop because the font's piece points into its Data and the glyph table is read
    // from it further down.
    TTextureAtlas atlas;
    for (std::size_t i = 0; i < bundle.Count(); ++i) {
      TResource resource = bundle.Item(i);
      TPiece piece;
      std::snprintf(piece.Entry.Name, sizeof(piece.Entry.Name), "%s", resource.Name.c_str());
      if (resource.Name == "FONT") {
        atlas = GenerateTextureAtlasBMP(resource, 180);
        piece.Entry.Width = atlas.Width;
        piece.Entry.Height = atlas.Height;
        piece.Entry.Format = GL_RGBA;
        piece.Entry.Size = atlas.Data.size();
        piece.Bytes = atlas.Data.data();
        // The atlas goes to the front wherever the font stands in the bundle, since the floor
        // takes texture 0 as the atlas. The pictures keep their bundle order behind it.
        pieces.insert(pieces.begin(), piece);
      } else if (resource.Name.rfind("TEX_", 0) == 0) {
        if (!PictureOf(resource, piece)) {
          std::fprintf(stderr, "%s: the picture %s is damaged\n", argv[0], resource.Name.c_str());
          return 1;
        }
        pieces.push_back(piece);
      }
    }
    if (!atlas.Glyphs) {
      std::fprintf(stderr, "%s: %s has no font\n", argv[0], argv[1]);
      return 1;
    }

    // The order in the pack is header, texture entries, glyphs, text, then the pixel bytes, each
    // piece at an aligned offset. All offsets are settled before anything is written.
    TPackHeader header{};
    std::memcpy(header.Magic, PackMagic, sizeof(PackMagic));
    header.TextureCount = std::uint32_t(pieces.size());
    header.GlyphCount = std::uint32_t(atlas.Glyphs->size());
    header.GlyphOffset = sizeof(TPackHeader) + pieces.size() * sizeof(TPackTexture);
    header.TextOffset = header.GlyphOffset + header.GlyphCount * sizeof(TPackGlyph);
    header.TextLength = ScrollText.size();
    std::uint64_t at = Align(header.TextOffset + header.TextLength);
    for (TPiece& piece : pieces) {
      piece.Entry.Offset = at;
      at = Align(at + piece.Entry.Size);
    }

    std::vector<TPackGlyph> glyphs;
    // The values are given by position, so their order has to match the fields of TPackGlyph.
    for (const TGlyphInfo& g : *atlas.Glyphs)
      glyphs.push_back({float(g.TexLeft), float(g.TexRight), float(g.TexTop), float(g.TexBottom), g.Width,
                        g.Height, g.BearingX, g.BearingY, g.Advance});

    // The pack grows under a temporary name in the same directory and is renamed only when
    // complete, so a failed run leaves an earlier pack untouched.
    std::string temporary = std::string(argv[2]) + ".partial";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0 && WriteAt(fd, &header, sizeof(header), 0);
    for (std::size_t i = 0; written && i < pieces.size(); ++i)
      written = WriteAt(fd, &pieces[i].Entry, sizeof(TPackTexture), sizeof(TPackHeader) + i * sizeof(TPackTexture)) &&
                WriteAt(fd, pieces[i].Bytes, pieces[i].Entry.Size, pieces[i].Entry.Offset);
    // The last offset is aligned too, so ftruncate extends the file to it; the gaps read as zeros.
    written = written && WriteAt(fd, glyphs.data(), glyphs.size() * sizeof(TPackGlyph), header.GlyphOffset) &&
              WriteAt(fd, ScrollText.data(), ScrollText.size(), header.TextOffset) && ftruncate(fd, off_t(at)) == 0;
    // close can report a write error that came late, so its result counts as well.
    if (fd >= 0 && close(fd) != 0) written = false;
    if (!written || rename(temporary.c_str(), argv[2]) != 0) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
      unlink(temporary.c_str());
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
