// The capture's picture ring and sound pump, each writing into a real pipe that a
// thread of the test reads: what comes out, complete and in order, and how each ends
// when the reader goes away. The test command also runs these under ThreadSanitizer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "uPictureRing.hpp"
#include "uSoundPump.hpp"
#include "uYUV.hpp"

namespace {

// The read end of a pipe, drained on a thread of its own: everything until the end, or
// the first `limit` bytes, after which the reader closes its end as a failing ffmpeg does.
class TPipeReader {
 public:
  explicit TPipeReader(std::size_t limit = SIZE_MAX) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    WriteEnd = ends[1];
    FThread = std::thread([this, read = ends[0], limit] {
      char buffer[65536];
      ssize_t n;
      while (Bytes.size() < limit && (n = ::read(read, buffer, std::min(sizeof(buffer), limit - Bytes.size()))) > 0)
        Bytes.append(buffer, std::size_t(n));
      close(read);
    });
  }
  // Waits for the reader's end; the writer's end must be closed by then.
  std::string Finish() {
    FThread.join();
    return Bytes;
  }
  int WriteEnd = -1;

 private:
  std::string Bytes;
  std::thread FThread;
};

class EncoderTest : public testing::Test {
 protected:
  // A write to a reader that has gone fails with EPIPE, as in the capture.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

// Frame `k`'s picture: bytes that differ from frame to frame and pixel to pixel.
std::vector<std::uint8_t> Picture(int k, std::size_t bytes) {
  std::vector<std::uint8_t> picture(bytes);
  for (std::size_t i = 0; i < bytes; ++i) picture[i] = std::uint8_t(k * 7 + i * 13);
  return picture;
}

TEST_F(EncoderTest, TheRingWritesEveryFrameConvertedInTheOrderHandedOver) {
  constexpr std::int32_t Width = 64, Height = 36;
  constexpr int Frames = 60;
  const std::size_t pictureBytes = std::size_t(Width) * Height * 4, frameBytes = YUV420Bytes(Width, Height);
  TPipeReader reader;
  {
    TPictureRing ring(Width, Height, 3);
    ring.Start(reader.WriteEnd);
    for (int k = 0; k < Frames; ++k) {
      std::uint8_t* picture = ring.NextFrame();
      ASSERT_NE(picture, nullptr);
      const std::vector<std::uint8_t> source = Picture(k, pictureBytes);
      std::copy(source.begin(), source.end(), picture);
      ring.SendFrame();
    }
    ring.Drain();
    EXPECT_EQ(ring.FramesWritten(), Frames);
    EXPECT_EQ(ring.WriteError(), 0);
    ring.Stop();
  }
  close(reader.WriteEnd);
  const std::string written = reader.Finish();
  ASSERT_EQ(written.size(), Frames * frameBytes);
  std::vector<std::uint8_t> expected(frameBytes);
  for (int k = 0; k < Frames; ++k) {
    ConvertToYUV420(Picture(k, pictureBytes).data(), Width, Height, expected.data());
    ASSERT_EQ(written.compare(k * frameBytes, frameBytes, reinterpret_cast<const char*>(expected.data()), frameBytes),
              0)
        << "frame " << k;
  }
}

TEST_F(EncoderTest, TheRingStopsTakingFramesOnceItsReaderHasGone) {
  // Each converted frame (96 kB) is larger than the pipe holds: the writes block until
  // the reader goes, then fail.
  constexpr std::int32_t Width = 256, Height = 256;
  TPipeReader reader(YUV420Bytes(Width, Height));
  TPictureRing ring(Width, Height, 2);
  ring.Start(reader.WriteEnd);
  int handedOver = 0;
  for (std::uint8_t* picture; (picture = ring.NextFrame()) != nullptr && handedOver < 1000; ++handedOver) ring.SendFrame();
  EXPECT_LT(handedOver, 1000) << "NextFrame went on after the reader had gone";
  EXPECT_EQ(ring.WriteError(), EPIPE);
  ring.Drain();
  ring.Stop();
  EXPECT_EQ(ring.FramesWritten(), 1);
  close(reader.WriteEnd);
  reader.Finish();
}

TEST_F(EncoderTest, TheRingIsStuckOnceItsReaderTakesNothingForTheLimit) {
  // A reader that holds its end open and reads nothing, as a stuck ffmpeg does; each
  // converted frame (96 kB) is larger than the pipe holds.
  constexpr std::int32_t Width = 256, Height = 256;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  TPictureRing ring(Width, Height, 2);
  ring.Start(ends[1], 0.3);
  int handedOver = 0;
  for (std::uint8_t* picture; (picture = ring.NextFrame()) != nullptr && handedOver < 1000; ++handedOver)
    ring.SendFrame();
  EXPECT_LT(handedOver, 1000) << "NextFrame went on while nothing was read";
  EXPECT_TRUE(ring.Stuck());
  EXPECT_EQ(ring.WriteError(), 0);
  EXPECT_EQ(ring.FramesWritten(), 0);
  ring.Drain();
  // The reader gone, the write fails and the thread ends.
  close(ends[0]);
  ring.Stop();
  EXPECT_EQ(ring.WriteError(), EPIPE);
  close(ends[1]);
}

// The song looped from its first sample, whole sample frames only, up to `bytes`.
std::string Looped(const std::string& song, std::uint32_t channels, std::uint64_t bytes) {
  const std::string whole = song.substr(0, song.size() - song.size() % (2 * channels));
  std::string sound;
  while (sound.size() < bytes) sound += whole.empty() ? std::string(bytes, '\0') : whole;
  return sound.substr(0, bytes);
}

TEST_F(EncoderTest, ThePumpWritesTheSongLoopedFromItsFirstSample) {
  struct TCase {
    const char* label;
    std::size_t songBytes;
    std::uint32_t channels;
    std::uint64_t bytes;
  };
  const std::vector<TCase> cases = {
      {"shorter than the song", 1000, 1, 600},
      {"the song three and a half times", 1000, 1, 3500},
      {"a last sample cut short is left out", 1001, 1, 5000},
      {"a last stereo frame cut short is left out", 1002, 2, 5000},
      {"a song longer than one write, looped", 100002, 2, 500000},
      {"no song: silence", 0, 1, 200000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    TUInt8DynArray song(c.songBytes);
    for (std::size_t i = 0; i < song.size(); ++i) song.MutableData()[i] = std::uint8_t(i * 31 + i / 256);
    TPipeReader reader;
    {
      TSoundPump pump(song, c.channels, c.bytes);
      pump.Start(reader.WriteEnd);
    }
    const std::string sound = reader.Finish();
    EXPECT_EQ(sound.size(), c.bytes);
    EXPECT_TRUE(sound == Looped(std::string(reinterpret_cast<const char*>(song.data()), song.size()), c.channels, c.bytes));
  }
}

TEST_F(EncoderTest, ThePumpEndsWhenItsReaderHasGone) {
  TUInt8DynArray song(44100 * 2);
  TPipeReader reader(1000);
  TSoundPump pump(song, 1, std::uint64_t(1) << 40);
  pump.Start(reader.WriteEnd);
  pump.Join();
  EXPECT_GE(reader.Finish().size(), 1000u);
}

TEST(SoundBytes, TheSoundLastsAsLongAsTheFramesToTheNearestSample) {
  struct TCase {
    std::int64_t frames;
    TFrameRate rate;
    std::uint32_t sampleRate, channels;
    std::uint64_t bytes;
  };
  const std::vector<TCase> cases = {
      {25, {25, 1}, 44100, 2, 176400},           // one second
      {4852, {125, 2}, 44100, 1, 3423571 * 2},   // 77.632 s: 3423571.2 samples
      {1, {125, 2}, 44100, 1, 706 * 2},          // 16 ms: 705.6 samples, rounded up
      {3, {30, 1}, 44100, 1, 4410 * 2},          // 0.1 s
      {1, {240, 1}, 48000, 2, 200 * 4},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(SoundBytes(c.frames, c.rate, c.sampleRate, c.channels), c.bytes) << c.frames << " frames";
}

}  // namespace
