// The whole program, as a user runs it: under Xvfb with openbox and PulseAudio.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TestSupport.hpp"

namespace {

// Sizes of the client windows the window manager lists on the root window.
std::vector<std::pair<int, int>> ClientWindowSizes() {
  std::vector<std::pair<int, int>> sizes;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return sizes;
  Atom clients = XInternAtom(display, "_NET_CLIENT_LIST", True);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (clients != None &&
      XGetWindowProperty(display, DefaultRootWindow(display), clients, 0, 1024, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success && data) {
    // A listed window may be gone by the time it is asked about (an earlier
    // program's, before the window manager has updated its list): that query
    // fails with BadWindow, which must not end the test, and it is skipped.
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    for (unsigned long i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, reinterpret_cast<Window*>(data)[i], &attributes))
        sizes.emplace_back(attributes.width, attributes.height);
    }
    XSetErrorHandler(previous);
    XFree(data);
  }
  XCloseDisplay(display);
  return sizes;
}

// Loudness per 10 ms block of 16-bit mono samples.
std::vector<double> Envelope(const std::int16_t* samples, std::size_t count) {
  std::vector<double> envelope;
  for (std::size_t at = 0; at + 441 <= count; at += 441) {
    double sum = 0;
    for (std::size_t i = at; i < at + 441; ++i) sum += std::fabs(double(samples[i]));
    envelope.push_back(sum / 441);
  }
  return envelope;
}

// The best normalized correlation of `part` against each stretch of `whole` of its
// length (wrapping, as the song loops). Each stretch is centred on its own mean, so
// that the song's quiet bars compare as well as its loud ones.
double BestCorrelation(const std::vector<double>& part, const std::vector<double>& whole) {
  std::vector<double> a = part;
  double mean = 0;
  for (double x : a) mean += x;
  mean /= double(a.size());
  for (double& x : a) x -= mean;
  double best = -1;
  for (std::size_t lag = 0; lag < whole.size(); ++lag) {
    double ab = 0, aa = 0, sum = 0, squares = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      double y = whole[(lag + i) % whole.size()];
      ab += a[i] * y;  // a is centred, so y's own mean drops out here
      aa += a[i] * a[i];
      sum += y;
      squares += y * y;
    }
    double bb = squares - sum * sum / double(a.size());
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

// Lines of the output in the order given must appear in this order.
void ExpectInOrder(const std::string& output, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::size_t found = output.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << output.substr(0, 6000);
    at = found + line.size();
  }
}

TEST(Program, RunsTheWholeShowAndEndsByItselfAfter77Reports) {
  REQUIRE_SERVER("DISPLAY");
  REQUIRE_SERVER("TOLVANE_SOUND_SERVER");
  std::string dir = MakeTestDirectory("show");
  std::string program = MakeProgramWithResources(dir, RealResources());
  std::string recording = dir + "/monitor.raw";
  std::string record = "timeout 12 parec -d demo.monitor --format=s16le --rate=44100 --channels=1 --raw > '" +
                       recording + "' 2>/dev/null &";
  ASSERT_EQ(std::system(record.c_str()), 0);

  TRunningProgram running = StartProgram(program, {});
  ASSERT_TRUE(WaitForOutput(running, "[uGLX] INFO: Mapped Window\n", 60)) << running.Output;
  bool fullscreen = false;
  // Other tests share the X server and both cores: the window manager may take a while.
  for (int i = 0; i < 150 && !fullscreen; ++i) {
    for (auto [w, h] : ClientWindowSizes()) fullscreen |= (w == 1920 && h == 1080);
    usleep(100000);
  }
  EXPECT_TRUE(fullscreen) << "the window manager made the window fullscreen";
  TProgramResult result = FinishProgram(running, 120);

  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 0) << result.Output.substr(result.Output.size() > 3000 ? result.Output.size() - 3000 : 0);
  const std::string& out = result.Output;
  ExpectInOrder(out, {
      "hint: --device <alsa device>\n",
      "[uGLX] INFO: GL(X) setup done\n",
      "[uTolvane] INFO: found resource \"FONT\"\n",
      "[uFont] GenerateTextureAtlasBMP: Generating Font Atlas\n",
      "[uFont] GenerateTextureAtlasBMP: Atlas-Texture dimensions: 8192x8192\n",
      "[uFont] GenerateTextureAtlasBMP: Creating GL Texture\n",
      "[uTolvane] INFO: found resource \"SONG\"\n",
      "[uWAV] Loading song from resource (laziness hack)\n",
      "[uALSA] using audio device: default; samplerate: 44100; channels: 1; format: SND_PCM_FORMAT_S16_LE\n",
      "[uALSA] INFO: ALSA setup done\n",
      "[uTolvane] INFO: found resource \"TEX_BACKGROUND\"\n",
      "[uBMP] LoadTexture: IMG dimensions 1920x1080\n",
      "[uTolvane] registered texture: background\n",
      "[uTolvane] registered texture: water\n",
      "[uGLX] INFO: Mapped Window\n",
      "[uGLX] INFO: window visible, gl shit done, ready to go\n",
      " fps\r",
  });
  std::size_t reports = 0;
  for (std::size_t at = 0; (at = out.find(" fps\r", at)) != std::string::npos; at += 5) ++reports;
  EXPECT_EQ(reports, 77u);
  EXPECT_EQ(out.find("ERROR"), std::string::npos);
  EXPECT_EQ(out.find("underrun"), std::string::npos);
  EXPECT_FALSE(FileExists(dir + "//quendel-epic-tolvane-temp-font.ttf"));
  EXPECT_FALSE(FileExists(dir + "//quendel-epic-tolvane-temp-waveform.wav"));

  // The song reached the sound server: the monitor's loudness follows the song's.
  std::string heard = ReadFile(recording);
  std::string song = ReadFile(std::string(TOLVANE_ASSET_DIR) + "/SONG").substr(44);
  ASSERT_GT(heard.size(), 44100u * 2 * 4) << "at least four seconds were recorded";
  auto heardEnvelope = Envelope(reinterpret_cast<const std::int16_t*>(heard.data()), heard.size() / 2);
  // Skip the silence before the window appeared, and the block in which the sound
  // began, which is part silence: take four seconds from there.
  std::size_t start = 0;
  while (start < heardEnvelope.size() && heardEnvelope[start] < 50) ++start;
  ++start;
  ASSERT_LT(start + 400, heardEnvelope.size()) << "the monitor stayed silent";
  std::vector<double> part(heardEnvelope.begin() + long(start), heardEnvelope.begin() + long(start) + 400);
  // The recording's blocks fall anywhere between the song's: try the song's blocks
  // shifted in steps of a millisecond and keep the best.
  const auto* songSamples = reinterpret_cast<const std::int16_t*>(song.data());
  double best = -1;
  for (std::size_t shift = 0; shift < 441; shift += 44)
    best = std::max(best, BestCorrelation(part, Envelope(songSamples + shift, song.size() / 2 - shift)));
  EXPECT_GT(best, 0.9);
}

TEST(Program, WithoutTheSunPictureEndsWith123BeforeTheWindowIsShown) {
  REQUIRE_SERVER("DISPLAY");
  std::vector<std::pair<std::string, std::string>> resources;
  for (const auto& resource : RealResources())
    if (resource.first != "TEX_SUN" && resource.first != "FONT") resources.push_back(resource);
  std::string program = MakeProgramWithResources(MakeTestDirectory("nosun"), resources);
  TProgramResult result = RunProgram(program, {"--device", "null"}, {}, 120);
  EXPECT_EQ(result.ExitCode, 123) << result.Output;
  EXPECT_NE(result.Output.find("[uTolvane] invalid GetTexture call: texture \"sun\" not found!\n"),
            std::string::npos)
      << result.Output;
  EXPECT_EQ(result.Output.find("Mapped Window"), std::string::npos);
}

}  // namespace
