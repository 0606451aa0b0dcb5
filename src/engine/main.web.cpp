// The program in a web page: the start-up of uEntry's RunTolvane with the bundle the
// page fetched, and the main loop's passes on the browser's animation frames once the
// viewer starts the show (TolvaneStart).
#include <emscripten.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "display/uGLX.hpp"
#include "engine/uBundle.hpp"
#include "engine/uEntry.hpp"
#include "engine/uScene.hpp"
#include "engine/uTolvane.hpp"
#include "scene/uShared.hpp"

// calloc without clearing what is already zero. The heap takes its memory from the
// break and never gives any back, and memory above the break is still the zeroed memory
// the page's WebAssembly started with or grew by: only the part of a block below the
// break as it was before needs clearing. The browser backs a page of that memory when
// it is first touched, so the font atlas's 256 MiB, of which the glyphs fill a seventh,
// costs only what the glyphs fill, as calloc's fresh zeroed pages do on Linux.
extern "C" void* calloc(std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* fresh = static_cast<std::uint8_t*>(sbrk(0));
  auto* block = static_cast<std::uint8_t*>(std::malloc(bytes));
  if (block != nullptr && block < fresh) std::memset(block, 0, std::size_t(std::min(block + bytes, fresh) - block));
  return block;
}

// The name the page's bundle goes by in the program's lines.
static constexpr const char* BundleName = "tolvane.bundle";

// Moves the bundle the page fetched (Module.tolvaneBundle, an ArrayBuffer) into fresh
// memory, which the caller owns; its size goes to `size`.
EM_JS(std::uint8_t*, TakeBundle, (std::uint32_t* size), {
  const bytes = new Uint8Array(Module.tolvaneBundle);
  Module.tolvaneBundle = null;
  const at = _malloc(Math.max(bytes.length, 1));
  HEAPU8.set(bytes, at);
  HEAPU32[size >> 2] = bytes.length;
  return at;
});

// Tells the page how the program ended and, when its start failed, which part failed
// ("bundle" not whole, "resource" damaged, "memory"); the page says so in its own words.
EM_JS(void, ReportHalt, (int code, const char* cause), {
  if (Module.tolvaneHalted) Module.tolvaneHalted(code, UTF8ToString(cause));
});

static TTolvane* Engine = nullptr;
static TLoopState Loop;
static const char* HaltCause = "";

static void OnHalt(int code) {
  std::fflush(stdout);
  emscripten_cancel_main_loop();
  CloseDisplay();
  ReportHalt(code, HaltCause);
}

static void RunPass() { Engine->RunPass(Loop); }

// Starts the show: the song, then one pass of the main loop per animation frame.
extern "C" EMSCRIPTEN_KEEPALIVE void TolvaneStart() {
  if (Engine == nullptr) return;
  Loop = Engine->StartRun();
  emscripten_set_main_loop(RunPass, 0, false);
}

// The program's folder in the page's in-memory file system, where the font and song
// loaders write their short-lived files beside "the executable".
EM_JS(void, MakeProgramFolder, (), {
  FS.mkdir('/tolvane');
  FS.symlink('/tolvane/tolvane', '/proc/self/exe');
});

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  MakeProgramFolder();
  SetHaltHook(OnHalt);
  // No threads in a page: each resource is decompressed when its loader asks for it.
  SetBundleReadAhead(false);
  bool opened = false;
  try {
    WriteBanner();
    std::uint32_t size = 0;
    std::uint8_t* bytes = TakeBundle(&size);
    std::shared_ptr<const void> owner(bytes, [](const void* p) { std::free(const_cast<void*>(p)); });
    TResourceBundle bundle = TResourceBundle::FromFileBytes(owner, bytes, size, BundleName);
    opened = true;
    Engine = new TTolvane("default");
    Engine->LoadResources(bundle);
    // Nothing is drawn before the start: the boat and the scroller take a step with
    // every frame drawn, and the show begins where the program's does.
    ComposeScene(*Engine);
  } catch (const std::bad_alloc& error) {
    WriteLine("[uEntry] ERROR: out of memory");
    HaltCause = "memory";
    HaltUnhandled(error);
  } catch (const EBundleError& error) {
    // The bundle's table is read first: a failure there is a file that is short, empty
    // or something else; a failure after it, a resource whose bytes changed.
    HaltCause = opened ? "resource" : "bundle";
    HaltUnhandled(error);
  } catch (const std::exception& error) {
    HaltUnhandled(error);
  }
  return 0;
}
