// A ring of pictures between the drawing and ffmpeg: the main thread reads a frame into
// one picture while a thread of the ring converts another to the video's colours and
// writes it to ffmpeg's input, so that the next frame is drawn meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class TPictureRing {
 public:
  // Allocates `count` pictures of `width` x `height` x 4 bytes and one converted frame.
  TPictureRing(std::int32_t width, std::int32_t height, std::size_t count);
  // Stop.
  ~TPictureRing();
  TPictureRing(const TPictureRing&) = delete;
  TPictureRing& operator=(const TPictureRing&) = delete;

  // Starts the thread that converts the frames handed over, in their order, and writes
  // them to `fd`, which stays the caller's. The ring is stuck once the thread has spent
  // `stuckAfter` seconds on one frame (none: never).
  void Start(int fd, double stuckAfter = -1);
  // The picture the next frame is to be read into, as TOffscreenTarget::ReadFrame gives
  // it; waits while every picture still waits to be converted. nullptr once a write has
  // failed or the ring is stuck. Throws ECaptureError when Ctrl-C comes while it waits.
  std::uint8_t* NextFrame();
  // Hands the frame in NextFrame's picture over to be converted and written.
  void SendFrame();
  // Waits until every frame handed over is written, a write has failed or the ring is
  // stuck. Throws ECaptureError when Ctrl-C comes meanwhile.
  void Drain();
  // No more frames: the thread writes what it was handed (or stops at the first failed
  // write) and is joined. A stuck ring's reader must be gone first, so that its write
  // fails.
  void Stop();

  // Frames written so far.
  std::int64_t FramesWritten();
  // errno of the write that failed, or 0.
  int WriteError();
  // True once a wait found the thread on one frame for longer than `stuckAfter`: its
  // reader takes nothing.
  bool Stuck();

 private:
  void ConvertAndWrite(int fd);
  // Waits a tenth of a second at most for a change, and looks at Ctrl-C and whether
  // the thread is stuck.
  void WaitForChange(std::unique_lock<std::mutex>& lock);

  // Each picture is free, handed over, or being converted.
  enum class EPicture { Free, HandedOver, Converting };
  std::int32_t FWidth;
  std::int32_t FHeight;
  std::vector<std::vector<std::uint8_t>> FPictures;
  std::vector<EPicture> FStates;
  std::vector<std::uint8_t> FConverted;
  int FFilling = 0;     // the picture NextFrame gives
  int FConverting = 0;  // the picture the thread takes next
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FInputEnds = false;
  std::int64_t FSent = 0;
  std::int64_t FWritten = 0;
  int FWriteError = 0;
  double FStuckAfter = -1;
  // When the thread last took up a frame or finished writing one.
  std::chrono::steady_clock::time_point FLastProgress;
  bool FStuck = false;
  std::thread FThread;
};
