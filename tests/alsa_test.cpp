// The playback thread on ALSA's own devices: the file plugin captures the exact bytes
// written, PulseAudio's null sink plays them in real time.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "TestSupport.hpp"
#include "audio/uALSA.hpp"

extern char** environ;

namespace {

// Players live as long as the process, as in the program: the device stays open and a
// thread may still be parked inside one.
TALSA& MakePlayer(const std::string& device, std::uint32_t channels = 1) {
  static auto* players = new std::vector<TALSA*>;
  players->push_back(new TALSA({device, 44100, channels, SND_PCM_FORMAT_S16_LE}));
  return *players->back();
}

std::string FileDevice(const std::string& path) { return "file:FILE=" + path + ",FORMAT=raw"; }

snd_pcm_uframes_t PeriodFrames(TALSA& player) {
  snd_pcm_uframes_t buffer = 0, period = 0;
  snd_pcm_get_params(player.Handle(), &buffer, &period);
  return period;
}

// Samples that never repeat within a test, so a repeated or skipped stretch shows.
TUInt8DynArray Pattern(std::size_t bytes) {
  TUInt8DynArray buffer(bytes);
  for (std::size_t i = 0; i < bytes; ++i)
    buffer.MutableData()[i] = std::uint8_t((std::uint32_t(i) * 2654435761u) >> 24);
  return buffer;
}

// The same, in the low byte of each 16-bit sample only: faint enough not to disturb
// what other tests hear on the sink meanwhile.
TUInt8DynArray QuietPattern(std::size_t bytes) {
  TUInt8DynArray buffer(bytes);
  for (std::size_t i = 0; i < bytes; i += 2)
    buffer.MutableData()[i] = std::uint8_t((std::uint32_t(i) * 2654435761u) >> 24);
  return buffer;
}

std::string Bytes(const TUInt8DynArray& buffer, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), length);
}

// Byte strings of sound are compared by length and first difference: printing them
// whole helps nobody.
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                     << " were expected, first difference at byte " << at;
}

// The file plugin keeps one device buffer back until the device is drained.
std::string Captured(TALSA& player, const std::string& path) {
  snd_pcm_drain(player.Handle());
  return ReadFile(path);
}

bool WaitUntil(const std::function<bool()>& condition, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---------------------------------------------------------------------------------
// Write hooks. They run on the playback thread before each write.

std::atomic<int> Writes{0};
std::atomic<std::size_t> StackSize{0};

void CountWrites(std::size_t) {
  if (Writes++ > 0) return;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  StackSize = size;
}

// Holds the writer at its first write until the test lets it go.
std::atomic<bool> Holding{false};
std::atomic<bool> LetGo{false};

void HoldFirstWrite(std::size_t) {
  if (Writes++ > 0) return;
  Holding = true;
  while (!LetGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Parks the writer for good once it has wrapped to the start and written from there.
std::atomic<std::size_t> LastPosition{0};
std::atomic<bool> Wrapped{false};
std::atomic<bool> Parked{false};

void ParkAfterWrap(std::size_t position) {
  if (Wrapped && position > 0) {
    LastPosition = position;
    Parked = true;
    for (;;) pause();
  }
  if (position < LastPosition) Wrapped = true;
  LastPosition = position;
}

struct TPassCase {
  const char* label;
  std::uint32_t channels;
  std::size_t periods;     // whole periods
  std::size_t tailFrames;  // frames of a last, shorter write
  std::size_t tailBytes;   // bytes of a partial frame at the very end
};

TEST(ALSA, APassWritesTheWholeFramesOfTheBufferAndEnds) {
  const std::vector<TPassCase> cases = {
      {"whole periods", 1, 3, 0, 0},
      {"a shorter last write", 1, 3, 100, 0},
      {"a partial frame at the end", 1, 2, 7, 1},
      {"stereo with a partial frame", 2, 2, 0, 3},
  };
  const std::string directory = MakeTestDirectory("alsa-pass");
  int index = 0;
  SetALSAWriteHook(CountWrites);
  for (const TPassCase& c : cases) {
    const std::string path = directory + "/out" + std::to_string(index++) + ".raw";
    TALSA& player = MakePlayer(FileDevice(path), c.channels);
    const std::size_t frameBytes = 2 * c.channels;
    const std::size_t whole = (c.periods * PeriodFrames(player) + c.tailFrames) * frameBytes;
    const TUInt8DynArray buffer = Pattern(whole + c.tailBytes);
    Writes = 0;
    StackSize = 0;
    ASSERT_TRUE(player.PlayBuffer(buffer, false)) << c.label;
    player.WaitFor();
    EXPECT_FALSE(player.Busy()) << c.label;
    EXPECT_EQ(Writes, int(c.periods + (c.tailFrames > 0 ? 1 : 0))) << c.label;
    EXPECT_GE(StackSize, 4u * 1024 * 1024) << c.label;
    EXPECT_TRUE(SameBytes(Captured(player, path), Bytes(buffer, whole))) << c.label;
  }
  SetALSAWriteHook(nullptr);
}

TEST(ALSA, LoopingGoesOnFromTheLastFrameToTheFirst) {
  const std::string path = MakeTestDirectory("alsa-loop") + "/out.raw";
  TALSA& player = MakePlayer(FileDevice(path));
  // Two and a half periods and a stray byte: the last write of a pass is short.
  const std::size_t whole = (5 * PeriodFrames(player) / 2) * 2;
  const TUInt8DynArray buffer = Pattern(whole + 1);
  SetALSAWriteHook(ParkAfterWrap);
  ASSERT_TRUE(player.PlayBuffer(buffer, true));
  ASSERT_TRUE(WaitUntil([] { return Parked.load(); }));
  EXPECT_TRUE(player.Busy());
  EXPECT_TRUE(player.Looping());
  const std::string captured = Captured(player, path);
  const std::size_t second = LastPosition;  // what the second pass wrote before parking
  ASSERT_GT(second, 0u);
  EXPECT_TRUE(SameBytes(captured, Bytes(buffer, whole) + Bytes(buffer, second)));
  SetALSAWriteHook(nullptr);
}

TEST(ALSA, ASecondBufferWhilePlayingIsRefusedAndTheFirstPlaysOn) {
  const std::string path = MakeTestDirectory("alsa-busy") + "/out.raw";
  TALSA& player = MakePlayer(FileDevice(path));
  const TUInt8DynArray first = Pattern(3 * PeriodFrames(player) * 2);
  const TUInt8DynArray second(first.size());
  Writes = 0;
  SetALSAWriteHook(HoldFirstWrite);
  ASSERT_TRUE(player.PlayBuffer(first, false));
  ASSERT_TRUE(WaitUntil([] { return Holding.load(); }));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(player.PlayBuffer(second, true));
  player.Start();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[uALSA] ERROR: PlayBuffer called whilst thread not finished.\n"
            "[uALSA] ERROR: Start called whilst thread not finished.\n");
  EXPECT_FALSE(player.Looping()) << "the refused call changed nothing";
  LetGo = true;
  player.WaitFor();
  EXPECT_TRUE(SameBytes(Captured(player, path), Bytes(first, first.size())));
  SetALSAWriteHook(nullptr);
}

struct TNothingCase {
  const char* label;
  std::size_t bytes;
  bool loop;
  bool viaStart;
  const char* output;
};

TEST(ALSA, ABufferWithoutAWholeFrameEndsTheThreadWithoutWriting) {
  const char* const warning = "[uALSA] WARNING: pcm buffer is empty!\n";
  const std::vector<TNothingCase> cases = {
      {"Start on a fresh player", 0, false, true, warning},
      {"empty", 0, false, false, warning},
      {"empty, looping", 0, true, false, warning},
      {"one byte, looping", 1, true, false, ""},
  };
  const std::string directory = MakeTestDirectory("alsa-nothing");
  int index = 0;
  SetALSAWriteHook(CountWrites);
  for (const TNothingCase& c : cases) {
    const std::string path = directory + "/out" + std::to_string(index++) + ".raw";
    TALSA& player = MakePlayer(FileDevice(path));
    Writes = 0;
    testing::internal::CaptureStdout();
    if (c.viaStart)
      player.Start();
    else
      EXPECT_TRUE(player.PlayBuffer(Pattern(c.bytes), c.loop)) << c.label;
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.label;
    ASSERT_TRUE(WaitUntil([&player] { return !player.Busy(); })) << c.label << ": the thread goes on";
    player.WaitFor();
    EXPECT_EQ(Writes, 0) << c.label;
    EXPECT_EQ(Captured(player, path), "") << c.label;
  }
  SetALSAWriteHook(nullptr);
}

// Makes the device refuse a few writes in the middle of a looping pass.
std::atomic<snd_pcm_t*> FailingDevice{nullptr};

void FailSomeWrites(std::size_t) {
  const int call = ++Writes;
  if (call == 2) snd_pcm_drop(FailingDevice);     // writes fail: the device is stopped
  if (call == 12) snd_pcm_prepare(FailingDevice);  // and work again
}

TEST(ALSA, AFailingWriteIsRetriedInPlaceReportedOnceAndEndsTheLoop) {
  const std::string path = MakeTestDirectory("alsa-failing") + "/out.raw";
  TALSA& player = MakePlayer(FileDevice(path));
  const TUInt8DynArray buffer = Pattern(4 * PeriodFrames(player) * 2);
  FailingDevice = player.Handle();
  Writes = 0;
  SetALSAWriteHook(FailSomeWrites);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(player.PlayBuffer(buffer, true));
  const bool ended = WaitUntil([&player] { return !player.Busy(); });
  std::fflush(stdout);
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended) << "a failed write switches looping off, so the pass ends";
  player.WaitFor();
  EXPECT_EQ(output, "[uALSA] ERROR: Can't write to PCM device: File descriptor in bad state\n");
  EXPECT_FALSE(player.Looping());
  EXPECT_EQ(Writes, 4 + 10) << "four periods, ten refused attempts";
  EXPECT_TRUE(SameBytes(Captured(player, path), Bytes(buffer, buffer.size()))) << "nothing skipped, nothing repeated";
  SetALSAWriteHook(nullptr);
}

struct TConfigCase {
  const char* label;
  TALSAConfig config;
  std::string lines;  // a regular expression
};

// ALSA's configuration with one device of the test's own: a plug that must convert the
// rate for its slave but has no converter, so the hardware parameters cannot be set.
// Refusing the access or a rate takes a real card: set_rate_near settles on any rate
// a plugin offers, and every plugin here takes interleaved writes.
const char* const ALSAConfiguration = R"(<confdir:alsa.conf>
pcm.tolvane_no_rate_converter {
  type plug
  slave { pcm "null"; rate 48000 }
  rate_converter "tolvane-missing"
}
)";

TEST(ALSADeathTest, ADeviceThatCannotBeSetUpEndsWithItsLineAndCode110) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string configuration = MakeTestDirectory("alsa-config") + "/asound.conf";
  WriteFile(configuration, ALSAConfiguration);
  setenv("ALSA_CONFIG_PATH", configuration.c_str(), 1);
  const std::vector<TConfigCase> cases = {
      {"unknown device",
       {"tolvane-no-such-device", 44100, 1, SND_PCM_FORMAT_S16_LE},
       "\\[uALSA\\] using audio device: tolvane-no-such-device; samplerate: 44100; channels: 1; "
       "format: SND_PCM_FORMAT_S16_LE\n(.*\n)?"
       "\\[uALSA\\] ERROR: can't open PCM Device \"tolvane-no-such-device\": No such file or directory\n$"},
      {"no channels",
       {"null", 44100, 0, SND_PCM_FORMAT_S16_LE},
       "^\\[uALSA\\] using audio device: null; samplerate: 44100; channels: 0; format: SND_PCM_FORMAT_S16_LE\n"
       "\\[uALSA\\] ERROR: Can't set channels number: Invalid argument\n$"},
      {"a format the device does not take",
       {"null", 8000, 2, SND_PCM_FORMAT_MPEG},
       "^\\[uALSA\\] using audio device: null; samplerate: 8000; channels: 2; format: SND_PCM_FORMAT_MPEG\n"
       "\\[uALSA\\] ERROR: Can't set format: Invalid argument\n$"},
      {"a rate the device cannot convert",
       {"tolvane_no_rate_converter", 44100, 1, SND_PCM_FORMAT_S16_LE},
       "^\\[uALSA\\] using audio device: tolvane_no_rate_converter; samplerate: 44100; channels: 1; "
       "format: SND_PCM_FORMAT_S16_LE\n(ALSA lib .*\n)*"
       "\\[uALSA\\] ERROR: Can't set harware parameters: No such file or directory\n$"},
  };
  for (const TConfigCase& c : cases)
    EXPECT_EXIT(STDOUT_TO_STDERR(TALSA player(c.config)), testing::ExitedWithCode(110), c.lines) << c.label;
  unsetenv("ALSA_CONFIG_PATH");
}

// No memory left for the thread's 4 MiB stack: the show would run silent.
TEST(ALSADeathTest, AThreadThatCannotStartEndsWithItsLineAndCode217) {
  if (!AddressSpaceCanBeLimited()) GTEST_SKIP() << "a sanitizer's allocator aborts when memory runs out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(STDOUT_TO_STDERR({
                TALSA player({"null", 44100, 1, SND_PCM_FORMAT_S16_LE});
                TUInt8DynArray samples(4096);
                LeaveAddressSpace(1 << 20);
                player.PlayBuffer(samples, true);
                std::fprintf(stderr, "playing\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }),
              testing::ExitedWithCode(217),
              "ALSA setup done\n\\[uALSA\\] ERROR: can't start the playback thread: Resource temporarily unavailable\n$");
}

TEST(ALSA, SetUpReportsTheDeviceAndTouchesNothingYet) {
  testing::internal::CaptureStdout();
  TALSA& player = MakePlayer("null");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[uALSA] using audio device: null; samplerate: 44100; channels: 1; format: SND_PCM_FORMAT_S16_LE\n"
            "[uALSA] INFO: ALSA setup done\n");
  EXPECT_FALSE(player.Busy());
  EXPECT_FALSE(player.Looping());
  EXPECT_EQ(snd_pcm_state(player.Handle()), SND_PCM_STATE_PREPARED);
}

// ---------------------------------------------------------------------------------
// Real time, on the PulseAudio server's null sink.

constexpr int Rate = 44100;
constexpr std::size_t Window = 2205;  // 50 ms; the tones lie on whole bins of it
const double ToneFrequencies[] = {600, 760, 920, 1080, 1240, 1400, 1560, 1720};
const int ToneOrder[] = {0, 3, 1, 6, 2, 7, 4, 5};

double Power(const std::int16_t* x, std::size_t n, double frequency) {
  const double c = 2 * std::cos(2 * M_PI * frequency / Rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The tones heard, in order: one entry per stretch of at least three windows in which
// one tone stands far above the others.
std::vector<int> TonesHeard(const std::string& recording) {
  const auto* samples = reinterpret_cast<const std::int16_t*>(recording.data());
  const std::size_t count = recording.size() / 2;
  std::vector<int> heard;
  int current = -1, run = 0;
  for (std::size_t at = 0; at + Window <= count; at += Window) {
    double best = 0, next = 0;
    int tone = -1;
    for (int t = 0; t < 8; ++t) {
      const double p = Power(samples + at, Window, ToneFrequencies[t]);
      if (p > best) {
        next = best;
        best = p;
        tone = t;
      } else if (p > next) {
        next = p;
      }
    }
    if (best < 1e11 || best < 20 * next) tone = -1;
    run = tone == current ? run + 1 : 1;
    current = tone;
    if (run == 3 && tone >= 0 && (heard.empty() || heard.back() != tone)) heard.push_back(tone);
  }
  return heard;
}

std::size_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? std::size_t(st.st_size) : 0;
}

// Records the null sink's monitor into `path` until it is stopped.
pid_t StartRecorder(const std::string& path) {
  const char* argv[] = {"parec", "-d", "demo.monitor", "--format=s16le", "--rate=44100", "--channels=1",
                        "--raw", path.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/usr/bin/parec", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

TEST(ALSASound, PlaysTheBufferOnTheSink) {
  REQUIRE_SERVER("TOLVANE_SOUND_SERVER");
  const std::string recording = MakeTestDirectory("alsa-sound") + "/monitor.raw";
  // Half a second of each tone, four seconds in all.
  TUInt8DynArray buffer(8 * Rate);
  auto* samples = reinterpret_cast<std::int16_t*>(buffer.MutableData());
  for (int i = 0; i < 4 * Rate; ++i)
    samples[i] = std::int16_t(12000 * std::sin(2 * M_PI * ToneFrequencies[ToneOrder[i / (Rate / 2)]] * i / Rate));

  // The recorder needs a moment before the first sound reaches it.
  const pid_t recorder = StartRecorder(recording);
  ASSERT_GT(recorder, 0);
  const bool recordingStarted = WaitUntil([&recording] { return FileSize(recording) > 0; });
  TALSA& player = MakePlayer("default");
  const std::size_t start = FileSize(recording);
  // Other tests may play on the sink meanwhile: what they add may be heard too.
  auto tonesFoundInOrder = [&recording] {
    std::size_t found = 0;
    for (int tone : TonesHeard(ReadFile(recording)))
      if (found < std::size(ToneOrder) && tone == ToneOrder[found]) ++found;
    return found;
  };
  if (recordingStarted) {
    EXPECT_TRUE(player.PlayBuffer(buffer, false));
    player.WaitFor();
    WaitUntil([&] { return FileSize(recording) >= start + buffer.size() + Rate; });
    // The sink may start the stream late on a busy machine: give the tail time to come.
    for (int i = 0; i < 50 && tonesFoundInOrder() < std::size(ToneOrder); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  kill(recorder, SIGTERM);
  waitpid(recorder, nullptr, 0);
  ASSERT_TRUE(recordingStarted) << "parec recorded nothing";
  EXPECT_EQ(tonesFoundInOrder(), std::size(ToneOrder)) << "the tones were not heard in the order played";
}

// Counts the bytes handed to the device so far, and parks the writer when asked.
std::atomic<std::size_t> PaceLength{0};
std::atomic<std::size_t> Advanced{0};
std::atomic<std::size_t> PacePosition{0};
std::atomic<bool> StopPacing{false};

void MeasurePace(std::size_t position) {
  const std::size_t last = PacePosition;
  Advanced += position >= last ? position - last : PaceLength - last + position;
  PacePosition = position;
  if (StopPacing)
    for (;;) pause();
}

TEST(ALSASound, TheDeviceSetsThePace) {
  REQUIRE_SERVER("TOLVANE_SOUND_SERVER");
  TALSA& player = MakePlayer("default");
  // One second, looping: once the server's buffer is full, the writer may hand over
  // only what the sink plays.
  const TUInt8DynArray buffer = QuietPattern(2 * Rate);
  PaceLength = buffer.size();
  SetALSAWriteHook(MeasurePace);
  ASSERT_TRUE(player.PlayBuffer(buffer, true));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t before = Advanced;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double seconds = double(Advanced - before) / (2 * Rate);
  StopPacing = true;
  // A loose bound: about two seconds of sound in two seconds, not hundreds.
  std::printf("%.2f seconds of sound handed over in two seconds\n", seconds);
  EXPECT_GT(seconds, 0.5);
  EXPECT_LT(seconds, 8.0);
  EXPECT_TRUE(player.Busy());
  SetALSAWriteHook(nullptr);
}

// Holds the writer back once, in the middle of the buffer, longer than the server
// holds sound ahead.
std::atomic<std::size_t> StallAt{0};

void StallOnce(std::size_t position) {
  if (StallAt == 0 || position < StallAt) return;
  StallAt = 0;
  // Well beyond the second and a half of sound written so far, also on a busy machine.
  std::this_thread::sleep_for(std::chrono::seconds(5));
}

TEST(ALSASound, AnUnderrunInTheMiddleRepeatsNothingAndSkipsNothing) {
  REQUIRE_SERVER("TOLVANE_SOUND_SERVER");
  const std::string path = MakeTestDirectory("alsa-underrun") + "/out.raw";
  TALSA& player = MakePlayer("tee:SLAVE=pulse,FILE=" + path + ",FORMAT=raw");
  const TUInt8DynArray buffer = QuietPattern(6 * Rate);  // three seconds
  StallAt = buffer.size() / 2;
  SetALSAWriteHook(StallOnce);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(player.PlayBuffer(buffer, false));
  player.WaitFor();
  std::fflush(stdout);
  const std::string output = testing::internal::GetCapturedStdout();
  SetALSAWriteHook(nullptr);
  ASSERT_NE(output.find("[uALSA] WARNING: Buffer underrun during playback (-EPIPE)\n"), std::string::npos)
      << "no underrun happened: " << output;
  // Dropping hands over what the tee holds back without waiting for the sink.
  snd_pcm_drop(player.Handle());
  EXPECT_TRUE(SameBytes(ReadFile(path), Bytes(buffer, buffer.size())));
}

}  // namespace
