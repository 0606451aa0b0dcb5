// In-process costs of the start-up's big steps, to weigh ways of doing them against
// each other: first writes to fresh memory, the font atlas (generation and upload, with
// its bytes coming from fresh zeroed memory as in the program or from memory already
// touched) and the pictures uploaded straight from the program's bundle mapping.
//
//   tolvane-bench-upload <program with bundle> [Google Benchmark options]
//
// Needs an X server with GL in DISPLAY. Every texture is deleted after its iteration,
// so every upload finds fresh memory, as at start.
#include <GL/gl.h>
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "display/uBMP.hpp"
#include "display/uGLX.hpp"
#include "engine/uBundle.hpp"
#include "text/uFont.hpp"

namespace {

std::string ProgramPath;
TTolvaneDisplay* GLDisplay = nullptr;  // the current GL context, for the whole run
TTextureAtlas Atlas;  // made once by the program's generator

TResource FindResource(const TResourceBundle& bundle, const std::string& name) {
  for (std::size_t i = 0; i < bundle.Count(); ++i)
    if (bundle.Name(i) == name) return bundle.Item(i);
  throw std::runtime_error(ProgramPath + " has no resource " + name);
}

GLuint UploadAtlas(const std::uint8_t* bytes) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, Atlas.Width, Atlas.Height, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
  return name;
}

// A fresh zeroed atlas with the glyph rows written, as the generator leaves it.
std::shared_ptr<std::uint8_t> FreshAtlasBytes(std::size_t& usedBytes) {
  const std::size_t size = Atlas.Data.size();
  std::shared_ptr<std::uint8_t> bytes(static_cast<std::uint8_t*>(std::calloc(size, 1)), std::free);
  usedBytes = 0;
  for (const TGlyphInfo& glyph : *Atlas.Glyphs) {
    const std::size_t x = std::size_t(glyph.TexLeft * Atlas.Width);
    const std::size_t y = std::size_t(glyph.TexTop * Atlas.Height);
    for (std::int32_t row = 0; row < glyph.Height; ++row) {
      const std::size_t at = ((y + std::size_t(row)) * std::size_t(Atlas.Width) + x) * 4;
      std::memcpy(bytes.get() + at, Atlas.Data.data() + at, std::size_t(glyph.Width) * 4);
      usedBytes = std::max(usedBytes, at + std::size_t(glyph.Width) * 4);
    }
  }
  return bytes;
}

// Lets the texture go outside the timed part, and waits until GL has let it go.
void DeleteUntimed(benchmark::State& state, GLuint name) {
  state.PauseTiming();
  glDeleteTextures(1, &name);
  glFinish();
  state.ResumeTiming();
}

void BM_GenerateAtlas(benchmark::State& state) {
  TResourceBundle bundle = TResourceBundle::Open(ProgramPath);
  TResource font = FindResource(bundle, "FONT");
  for (auto _ : state) {
    TTextureAtlas atlas = GenerateTextureAtlasBMP(font, 180);
    state.PauseTiming();
    GLuint name = GLuint(atlas.TextureID);
    glDeleteTextures(1, &name);
    glFinish();
    state.ResumeTiming();
  }
}

// The program's case: most of the source is pages that were never written.
void BM_AtlasUploadFromFreshZeroedMemory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::size_t used = 0;
    auto bytes = FreshAtlasBytes(used);
    state.ResumeTiming();
    GLuint name = UploadAtlas(bytes.get());
    DeleteUntimed(state, name);
  }
}

// The same, with the untouched pages mapped to the zero page in one call first.
void BM_AtlasUploadFromFreshZeroedMemoryPopulated(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::size_t used = 0;
    auto bytes = FreshAtlasBytes(used);
    state.ResumeTiming();
    MapInForReading(TUInt8DynArray(bytes, bytes.get(), Atlas.Data.size()));
    GLuint name = UploadAtlas(bytes.get());
    DeleteUntimed(state, name);
  }
}

// The floor's case: every source page is in memory already.
void BM_AtlasUploadFromTouchedMemory(benchmark::State& state) {
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[Atlas.Data.size()]);
  std::memcpy(bytes.get(), Atlas.Data.data(), Atlas.Data.size());
  for (auto _ : state) {
    GLuint name = UploadAtlas(bytes.get());
    DeleteUntimed(state, name);
  }
}

// Storage without bytes, then only the rows that hold glyphs: what GL does when it
// need not read the untouched rows (the storage of a texture made without bytes is
// zero on llvmpipe, but GL does not promise that).
void BM_AtlasUploadGlyphRowsOnly(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::size_t used = 0;
    auto bytes = FreshAtlasBytes(used);
    const GLsizei rows = GLsizei((used + std::size_t(Atlas.Width) * 4 - 1) / (std::size_t(Atlas.Width) * 4));
    state.ResumeTiming();
    GLuint name = UploadAtlas(nullptr);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, Atlas.Width, rows, GL_RGBA, GL_UNSIGNED_BYTE, bytes.get());
    DeleteUntimed(state, name);
  }
}

// Every picture of the bundle, decompressed and uploaded as the program's loader does it
// (the real LoadTexture, the pictures read ahead on the other core),
// from a fresh mapping each time: its page tables start empty, as at start.
void BM_LoadAllPictures(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TResourceBundle bundle = TResourceBundle::Open(ProgramPath);
    std::vector<GLuint> names;
    state.ResumeTiming();
    bundle.ReadAhead();
    for (std::size_t i = 0; i < bundle.Count(); ++i) {
      if (bundle.Name(i).rfind("TEX_", 0) != 0) continue;
      TResource resource = bundle.Item(i);
      names.push_back(LoadTexture(resource).TextureID);
    }
    state.PauseTiming();
    glDeleteTextures(GLsizei(names.size()), names.data());
    glFinish();
    state.ResumeTiming();
  }
}

// Decompressing every picture alone, one after the other on one core: what reading
// ahead hides behind the uploads.
void BM_DecompressAllPictures(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TResourceBundle bundle = TResourceBundle::Open(ProgramPath);
    state.ResumeTiming();
    for (std::size_t i = 0; i < bundle.Count(); ++i)
      if (bundle.Name(i).rfind("TEX_", 0) == 0) benchmark::DoNotOptimize(bundle.Item(i).Stream.Content().data());
    state.PauseTiming();
    bundle = TResourceBundle();
    state.ResumeTiming();
  }
}

// Reading the song out of the bundle on one core: decoding its FLAC stream, or taking it
// as it is stored (scripts/bench-song.sh runs this on the program with the song by zstd
// too).
void BM_DecodeSong(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TResourceBundle bundle = TResourceBundle::Open(ProgramPath);
    state.ResumeTiming();
    benchmark::DoNotOptimize(FindResource(bundle, "SONG").Stream.Content().data());
    state.PauseTiming();
    bundle = TResourceBundle();
    state.ResumeTiming();
  }
}

// The same uploads done plainly, with the pages of each picture faulted in one by one
// as GL reads them (`advice` 0), or mapped in with one call first.
void UploadPictures(benchmark::State& state, int advice) {
  for (auto _ : state) {
    state.PauseTiming();
    TResourceBundle bundle = TResourceBundle::Open(ProgramPath);
    std::vector<GLuint> names;
    state.ResumeTiming();
    for (std::size_t i = 0; i < bundle.Count(); ++i) {
      TResource resource = bundle.Item(i);
      TBitmapHeader header;
      if (resource.Name.rfind("TEX_", 0) != 0 || !ReadBitmapHeader(resource.Stream, header).empty()) continue;
      TUInt8DynArray bytes = ReadBitmapPixels(resource.Stream, header);
      if (advice != 0) {
        const std::uintptr_t page = 4096;
        auto start = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
        auto end = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size();
        madvise(reinterpret_cast<void*>(start), end - start, advice);
      }
      GLuint name = 0;
      glGenTextures(1, &name);
      glBindTexture(GL_TEXTURE_2D, name);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(header.Width), GLsizei(header.Height), 0, GL_BGRA,
                   GL_UNSIGNED_BYTE, bytes.data());
      names.push_back(name);
    }
    state.PauseTiming();
    glDeleteTextures(GLsizei(names.size()), names.data());
    glFinish();
    state.ResumeTiming();
  }
}

void BM_PictureUploadsFaultingPageByPage(benchmark::State& state) { UploadPictures(state, 0); }
void BM_PictureUploadsPopulatedFirst(benchmark::State& state) { UploadPictures(state, MADV_POPULATE_READ); }

// Writing fresh anonymous memory for the first time, the cost behind every large
// buffer made at start (GL's texture storage above all): plainly, with transparent
// huge pages asked for, with the pages made in one call first, and once more after.
void FirstTouch(benchmark::State& state, bool hugePages, bool populate) {
  const std::size_t size = std::size_t(64) << 20;
  for (auto _ : state) {
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0),
                     -1, 0);
    if (map == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    if (hugePages) madvise(map, size, MADV_HUGEPAGE);
    std::memset(map, 1, size);
    benchmark::DoNotOptimize(map);
    state.PauseTiming();
    munmap(map, size);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void BM_FirstTouch(benchmark::State& state) { FirstTouch(state, false, false); }
void BM_FirstTouchHugePages(benchmark::State& state) { FirstTouch(state, true, false); }
void BM_FirstTouchPopulatedFirst(benchmark::State& state) { FirstTouch(state, false, true); }

void BM_TouchAgain(benchmark::State& state) {
  const std::size_t size = std::size_t(64) << 20;
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
  std::memset(bytes.get(), 0, size);
  for (auto _ : state) {
    std::memset(bytes.get(), 1, size);
    benchmark::DoNotOptimize(bytes.get());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

}  // namespace

BENCHMARK(BM_FirstTouch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstTouchHugePages)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstTouchPopulatedFirst)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TouchAgain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GenerateAtlas)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AtlasUploadFromFreshZeroedMemory)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AtlasUploadFromFreshZeroedMemoryPopulated)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AtlasUploadFromTouchedMemory)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AtlasUploadGlyphRowsOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecompressAllPictures)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecodeSong)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_LoadAllPictures)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PictureUploadsFaultingPageByPage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PictureUploadsPopulatedFirst)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program with bundle> [Google Benchmark options]\n", argv[0]);
    return 2;
  }
  ProgramPath = argv[1];
  benchmark::Initialize(&argc, argv);
  // The units log to standard output as they do in the program: scripts/bench.sh has
  // the table written to a file of its own (--benchmark_out).
  try {
    GLDisplay = new TTolvaneDisplay();
    TResourceBundle bundle = TResourceBundle::Open(ProgramPath);
    TResource font = FindResource(bundle, "FONT");
    Atlas = GenerateTextureAtlasBMP(font, 180);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
