/*
 * The frame count sets the length in bytes, and Pump writes that many from the song, going back to
 * its start at each end. The thread reads the caller's song without a copy, so it has to be joined
 * before the song goes away.
 */
#include "uSoundPump.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "uInterrupt.hpp"

static constexpr std::uint64_t Chunk = 65536;

std::uint64_t SoundBytes(std::int64_t frames, TFrameRate rate, std::uint32_t sampleRate, std::uint32_t channels) {
  // Adding half the divisor rounds to the nearest: one frame at 30000/1001 and 48000 Hz is 1601.6
  // samples, so 1602.
  const std::int64_t samples =
      (2 * frames * rate.Denominator * std::int64_t(sampleRate) + rate.Numerator) / (2 * rate.Numerator);
  return std::uint64_t(samples) * channels * 2;
}

TSoundPump::TSoundPump(const TUInt8DynArray& song, std::uint32_t channels, std::uint64_t bytes)
    : FSong(song), FChannels(channels), FBytes(bytes) {}

TSoundPump::~TSoundPump() { Join(); }

void TSoundPump::Start(int fd) {
  try {
    FThread = StartThreadWithoutSignals([this, fd] { Pump(fd); });
  } catch (...) {
    // The descriptor is this object's from the call on, so it is closed even when no thread
    // starts.
    close(fd);
    throw;
  }
}

void TSoundPump::Join() {
  if (FThread.joinable()) FThread.join();
}

void TSoundPump::Pump(int fd) {
  // Whole frames of samples only, so that every pass of the loop starts on one.
  const std::uint64_t songBytes = FSong.size() - FSong.size() % (2 * std::uint64_t(FChannels ? FChannels : 1));
  const std::vector<std::uint8_t> silence(Chunk, 0);
  std::uint64_t left = FBytes, at = 0;
  while (left > 0) {
    const std::uint8_t* from = songBytes ? FSong.data() + at : silence.data();
    std::uint64_t count = songBytes ? songBytes - at : Chunk;
    if (count > left) count = left;
    if (count > Chunk) count = Chunk;
    const ssize_t written = write(fd, from, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // the reader has gone; whoever waits for it says why
    left -= std::uint64_t(written);
    // A write may take fewer bytes than asked, so the position moves by what was taken.
    if (songBytes) at = (at + std::uint64_t(written)) % songBytes;
  }
  close(fd);
}
