/*
 * One mutex and one condition variable pass the pictures round between the caller and a writing
 * thread. NextFrame waits for a free picture, SendFrame marks it handed over, and ConvertAndWrite
 * takes it, converts it, frees it and writes the result. Both sides step through the pictures in
 * the same order, so frames are written in the order they were sent. Start has to come before a
 * wait can end well, since only the thread frees pictures and counts written frames.
 */
#include "uPictureRing.hpp"

#include <cerrno>
#include <chrono>

#include "engine/uFiles.hpp"
#include "uInterrupt.hpp"
#include "uYUV.hpp"

TPictureRing::TPictureRing(std::int32_t width, std::int32_t height, std::size_t count)
    : FWidth(width),
      FHeight(height),
      FPictures(count, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4)),
      FStates(count, EPicture::Free),
      FConverted(YUV420Bytes(width, height)) {}

TPictureRing::~TPictureRing() { Stop(); }

void TPictureRing::Start(int fd, double stuckAfter) {
  {
    std::lock_guard lock(FLock);
    FStuckAfter = stuckAfter;
    FLastProgress = std::chrono::steady_clock::now();
  }
  FThread = StartThreadWithoutSignals([this, fd] { ConvertAndWrite(fd); });
}

void TPictureRing::ConvertAndWrite(int fd) {
  std::unique_lock lock(FLock);
  for (;;) {
    FChanged.wait(lock, [this] { return FStates[FConverting] == EPicture::HandedOver || FInputEnds; });
    // The picture's state decides, not the end of the input, so frames already handed over are
    // still written after Stop.
    if (FStates[FConverting] != EPicture::HandedOver) return;
    const int picture = FConverting;
    FStates[picture] = EPicture::Converting;
    FLastProgress = std::chrono::steady_clock::now();
    lock.unlock();
    ConvertToYUV420(FPictures[picture].data(), FWidth, FHeight, FConverted.data());
    lock.lock();
    // The picture takes a new frame while this one is written.
    FStates[picture] = EPicture::Free;
    FConverting = (picture + 1) % int(FPictures.size());
    FChanged.notify_all();
    lock.unlock();
    const bool written = WriteFully(fd, FConverted.data(), FConverted.size());
    // Saved before the lock is taken again, which could change errno.
    const int error = errno;
    lock.lock();
    if (!written) {
      FWriteError = error;
      FChanged.notify_all();
      return;
    }
    ++FWritten;
    FLastProgress = std::chrono::steady_clock::now();
    FChanged.notify_all();
  }
}

void TPictureRing::WaitForChange(std::unique_lock<std::mutex>& lock) {
  // The wait has a time limit because a thread held up in a write notifies nobody.
  FChanged.wait_for(lock, std::chrono::milliseconds(100));
  // Each wait is for the thread, which has a frame then: it is on that frame.
  if (FStuckAfter >= 0 &&
      std::chrono::steady_clock::now() - FLastProgress > std::chrono::duration<double>(FStuckAfter))
    FStuck = true;
  if (InterruptRequested()) {
    lock.unlock();
    StopWhenInterrupted();
  }
}

// Until SendFrame the picture stays free and the thread leaves it alone, so the caller fills it
// without holding the lock.
std::uint8_t* TPictureRing::NextFrame() {
  std::unique_lock lock(FLock);
  while (FStates[FFilling] != EPicture::Free && FWriteError == 0 && !FStuck) WaitForChange(lock);
  return FWriteError == 0 && !FStuck ? FPictures[FFilling].data() : nullptr;
}

void TPictureRing::SendFrame() {
  {
    std::lock_guard lock(FLock);
    FStates[FFilling] = EPicture::HandedOver;
    FFilling = (FFilling + 1) % int(FPictures.size());
    ++FSent;
  }
  FChanged.notify_all();
}

void TPictureRing::Drain() {
  std::unique_lock lock(FLock);
  while (FWritten < FSent && FWriteError == 0 && !FStuck) WaitForChange(lock);
}

void TPictureRing::Stop() {
  {
    std::lock_guard lock(FLock);
    FInputEnds = true;
  }
  FChanged.notify_all();
  // Not joinable when Start never ran or an earlier Stop has joined it, so the destructor can call
  // this again.
  if (FThread.joinable()) FThread.join();
}

std::int64_t TPictureRing::FramesWritten() {
  std::lock_guard lock(FLock);
  return FWritten;
}

int TPictureRing::WriteError() {
  std::lock_guard lock(FLock);
  return FWriteError;
}

bool TPictureRing::Stuck() {
  std::lock_guard lock(FLock);
  return FStuck;
}
