// The show drawn offscreen on the virtual clock: the program's own engine, bundle,
// loaders, scene and main loop, with the loop's frames drawn into an offscreen target
// instead of the window. The window is never shown and no sound device is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/uTolvane.hpp"
#include "uCaptureOptions.hpp"
#include "uOffscreen.hpp"

// How the engine ended while the capture drove it: Halt's exit code. Not an
// std::exception, so that nothing on the way mistakes it for an error of its own.
struct EEngineEnded {
  int Code;
};

// Makes the engine's ends (Halt) throw EEngineEnded instead of ending the process.
void CatchEngineEnds();

class TCapture {
 public:
  // Opens the X display of DISPLAY with the engine's GL context, makes the offscreen
  // target, loads the resources of the bundle in the program at `programPath` (read
  // whole first, see uProgramFile) and composes the scene.
  TCapture(const TCaptureOptions& options, const std::string& programPath);

  // The number of passes of the main loop up to and including the one that ends it,
  // one per frame step, at most `limit` (none when negative). Draws nothing.
  std::int64_t CountFrames(std::int64_t limit);
  // Runs the first `frames` passes of the main loop, one per frame step, from the
  // loop's start; a pass whose frame is due draws it into the target. After each pass
  // `afterPass` gets the pass's number. Returns the number of passes run: fewer when
  // the loop ends before.
  std::int64_t DrawFrames(std::int64_t frames, const std::function<void(std::int64_t)>& afterPass);

  TTolvane& Engine() { return *FEngine; }
  TOffscreenTarget& Target() { return *FTarget; }

 private:
  // Runs passes until `frames` have run or the loop ends.
  std::int64_t RunPasses(std::int64_t frames, const std::function<void(std::int64_t)>& afterPass);

  TCaptureOptions FOptions;
  std::unique_ptr<TTolvane> FEngine;
  std::unique_ptr<TOffscreenTarget> FTarget;
};
