// The capture to video (tools/capture): its frames against the engine's own drawing on
// the same clock, the layers' motion per frame, repeatability, the sound's sync, the
// whole show's length, and every way it can fail without leaving a file behind. The
// capture program runs as a user runs it, with the real ffmpeg (or a stand-in that
// keeps the raw frames, or one that fails).
#include <GL/gl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "engine/uScene.hpp"
#include "engine/uTolvane.hpp"
#include "uCapture.hpp"
#include "uYUV.hpp"

namespace {

// ---------------------------------------------------------------------------------
// Running the capture

// The capture tool in a folder of its own: the engine writes its temporary files beside
// the executable, and captures of tests side by side must not share them. The program
// whose show it draws lies beside it: a link to the one built, unless `withProgram` is
// false.
std::string CaptureProgram(const std::string& directory, bool withProgram = true) {
  const std::string path = directory + "/tolvane-capture";
  std::filesystem::copy_file(TOLVANE_CAPTURE, path, std::filesystem::copy_options::overwrite_existing);
  if (withProgram) std::filesystem::create_symlink(TOLVANE_PROGRAM, directory + "/tolvane");
  return path;
}

std::string FindInPath(const std::string& name) {
  const std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (std::size_t at = 0; at <= folders.size();) {
    std::size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// A folder that stands first in PATH with an "ffmpeg" shell script of `body`.
std::string FakeEncoderPath(const std::string& directory, const std::string& body) {
  const std::string folder = directory + "/fake-bin";
  mkdir(folder.c_str(), 0755);
  WriteFile(folder + "/ffmpeg", "#!/bin/sh\n" + body + "\n");
  chmod((folder + "/ffmpeg").c_str(), 0755);
  return "PATH=" + folder + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
}

// The names in `folder`, sorted.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Standard output of a shell command.
std::string CommandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

double StreamDuration(const std::string& video, const std::string& stream) {
  return std::atof(CommandOutput("ffprobe -v error -select_streams " + stream +
                                 " -show_entries stream=duration -of csv=p=0 '" + video + "'")
                       .c_str());
}

long FrameCount(const std::string& video) {
  const std::string command = "ffprobe -v error -select_streams v -count_packets -show_entries "
                              "stream=nb_read_packets -of csv=p=0 '" + video + "'";
  return std::atol(CommandOutput(command).c_str());
}

// The capture's own lines but its start and progress: on failure, the one line that says why.
std::string FailureLines(const std::string& output) {
  std::string lines;
  for (std::size_t at = 0; at < output.size();) {
    // The loop's reports end in a carriage return.
    std::size_t end = output.find_first_of("\r\n", at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    if (line.rfind("tolvane-capture: ", 0) == 0 && line.rfind("tolvane-capture: capturing ", 0) != 0)
      lines += line + "\n";
    at = end + 1;
  }
  return lines;
}

// True when a process has `text` in its command line.
bool ProcessMentions(const std::string& text) {
  for (const std::string& entry : [] {
         std::vector<std::string> names;
         if (DIR* dir = opendir("/proc")) {
           while (dirent* e = readdir(dir))
             if (e->d_name[0] >= '0' && e->d_name[0] <= '9') names.push_back(e->d_name);
           closedir(dir);
         }
         return names;
       }()) {
    std::string commandLine = ReadFile("/proc/" + entry + "/cmdline");
    if (commandLine.find(text) != std::string::npos) return true;
  }
  return false;
}

// True once no process has `text` in its command line, within `seconds`.
bool ProcessesEnd(const std::string& text, double seconds) {
  for (int i = 0; i < int(seconds * 20) && ProcessMentions(text); ++i) usleep(50000);
  return !ProcessMentions(text);
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER("DISPLAY");
    if (FindInPath("ffmpeg").empty() || FindInPath("ffprobe").empty()) {
      if (ServersRequired()) FAIL() << "ffmpeg is not installed";
      GTEST_SKIP() << "ffmpeg is not installed";
    }
  }
};

// ---------------------------------------------------------------------------------
// The engine's own frames, drawn in its window on a clock the test sets

double ReferenceNow = 0;
double ReferenceWallClock() { return ReferenceNow; }
std::uint64_t ReferenceMonotonicClock() { return std::uint64_t(ReferenceNow); }

// Reads the back buffer once every layer has drawn, before the frame is presented.
class TScreenProbe : public IRenderer {
 public:
  TScreenProbe(int width, int height) : Screen(std::size_t(width) * height * 4), FWidth(width), FHeight(height) {}
  void Render(double) override {
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, FWidth, FHeight, GL_BGRA, GL_UNSIGNED_BYTE, Screen.data());
  }
  double MapTime(double time) override { return time; }
  std::int32_t GetScene() override { return 0; }
  std::vector<std::uint8_t> Screen;  // what the window shows: black until the first frame
  // The same in the video's colours.
  std::vector<std::uint8_t> Video() const {
    std::vector<std::uint8_t> yuv(YUV420Bytes(FWidth, FHeight));
    ConvertToYUV420(Screen.data(), FWidth, FHeight, yuv.data());
    return yuv;
  }

 private:
  int FWidth, FHeight;
};

std::size_t DifferentBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
  std::size_t different = 0;
  for (std::size_t i = 0; i < count; ++i) different += a[i] != b[i];
  return different;
}

// The video's colours: BT.709 in the limited range, the picture turned top row first,
// colour the mean of each 2x2 block.
TEST(CaptureColours, FramesAreConvertedToBT709LimitedRangeTopRowFirst) {
  struct TColour {
    int R, G, B;
  };
  // Y, U and V of one colour by the standard's formulas.
  auto expected = [](TColour c) {
    const double r = c.R / 255.0, g = c.G / 255.0, b = c.B / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return std::vector<double>{16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
  };
  const std::vector<TColour> colours = {{0, 0, 0},       {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
                                        {0, 255, 0},     {0, 0, 255},     {180, 0, 0},     {255, 255, 0},
                                        {40, 200, 120},  {250, 140, 30},  {21, 21, 58},    {1, 2, 3}};
  for (const TColour& c : colours) {
    SCOPED_TRACE("colour " + std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B));
    // A 6x2 picture of the one colour (a width the vectorized loops do not divide).
    std::vector<std::uint8_t> bgra;
    for (int i = 0; i < 12; ++i) bgra.insert(bgra.end(), {std::uint8_t(c.B), std::uint8_t(c.G), std::uint8_t(c.R), 255});
    std::vector<std::uint8_t> yuv(YUV420Bytes(6, 2));
    ConvertToYUV420(bgra.data(), 6, 2, yuv.data());
    const std::vector<double> want = expected(c);
    for (std::size_t i = 0; i < yuv.size(); ++i) {
      const double plane = i < 12 ? want[0] : i < 15 ? want[1] : want[2];
      EXPECT_LE(std::fabs(yuv[i] - plane), 1.0) << "byte " << i << " is " << int(yuv[i]) << ", not " << plane;
    }
    if (c.R == c.G && c.G == c.B) {
      EXPECT_EQ(yuv[12], 128) << "greys stay grey";
    }
  }

  // 2x4 as OpenGL reads it: the bottom row first. Rows from the top: white, black, then
  // a block of red and blue pixels over blue and red ones.
  const std::vector<std::uint8_t> picture = {0,   0,   255, 255, 255, 0,   0,   255,   // bottom row: red, blue
                                             255, 0,   0,   255, 0,   0,   255, 255,   // blue, red
                                             0,   0,   0,   255, 0,   0,   0,   255,   // black
                                             255, 255, 255, 255, 255, 255, 255, 255};  // top row: white
  std::vector<std::uint8_t> yuv(YUV420Bytes(2, 4));
  ConvertToYUV420(picture.data(), 2, 4, yuv.data());
  EXPECT_EQ(std::vector<int>(yuv.begin(), yuv.begin() + 4), (std::vector<int>{235, 235, 16, 16}));
  // The lower block's colour is the mean of two reds and two blues.
  const std::vector<double> red = expected({255, 0, 0}), blue = expected({0, 0, 255});
  EXPECT_EQ(int(yuv[8]), 128) << "upper block (white and black): U";
  EXPECT_EQ(int(yuv[10]), 128) << "upper block: V";
  EXPECT_LE(std::fabs(yuv[9] - (red[1] + blue[1]) / 2), 1.0) << "lower block: U";
  EXPECT_LE(std::fabs(yuv[11] - (red[2] + blue[2]) / 2), 1.0) << "lower block: V";
}

TEST_F(CaptureTest, FrameKIsWhatTheEngineDrawsAtKSteps) {
  constexpr int Width = 256, Height = 144;
  // The default step of 16 ms draws a frame in every pass; at 100 per second (10 ms)
  // the loop's frame rule draws in only some, and the picture stays between.
  struct TCase {
    std::vector<std::string> rate;
    std::int64_t (*milliseconds)(std::int64_t frame);
    std::size_t frames;
  };
  const std::vector<TCase> cases = {
      {{}, [](std::int64_t k) { return 16 * k; }, 25},
      {{"--fps", "100"}, [](std::int64_t k) { return 10 * k; }, 40},
  };

  std::unique_ptr<TTolvane> engine;
  {
    TTemporaryFilesLock lock;
    engine = std::make_unique<TTolvane>("null");
    engine->LoadResources(TResourceBundle::Open(TOLVANE_PROGRAM));
  }
  // The hidden window at the capture's size; GL takes the new size after a swap.
  TTolvaneDisplay& display = *engine->Display;
  XResizeWindow(display.XDisplay, display.Window, Width, Height);
  XSync(display.XDisplay, False);
  glXSwapBuffers(display.XDisplay, display.Window);
  SetWallClock(ReferenceWallClock);
  SetMonotonicClock(ReferenceMonotonicClock);

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.rate.empty() ? "default step" : "--fps " + c.rate[1]);
    const std::string dir = MakeTestDirectory("capture-frames");
    std::vector<std::string> arguments = {"--size", "256x144", "--seconds", "0.4", "--out", dir + "/video.mp4"};
    arguments.insert(arguments.end(), c.rate.begin(), c.rate.end());
    const std::string tee = "tee '" + dir + "/raw' | exec '" + FindInPath("ffmpeg") + "' \"$@\"";
    TProgramResult result = RunProgram(CaptureProgram(dir), arguments, {FakeEncoderPath(dir, tee)}, 120);
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    const std::string raw = ReadFile(dir + "/raw");
    // The frames as ffmpeg gets them, in the video's colours.
    const std::size_t frameBytes = YUV420Bytes(Width, Height);
    ASSERT_EQ(raw.size(), c.frames * frameBytes);

    // Fresh layers, as in a fresh program.
    engine->Renderers->clear();
    ComposeScene(*engine);
    auto probe = std::make_shared<TScreenProbe>(Width, Height);
    engine->AddRenderer(probe);
    ReferenceNow = 0;
    TLoopState state = engine->StartLoop();
    for (std::size_t k = 0; k < c.frames; ++k) {
      ReferenceNow = double(c.milliseconds(std::int64_t(k)));
      engine->RunPass(state);
      const auto* captured = reinterpret_cast<const std::uint8_t*>(raw.data()) + k * frameBytes;
      ASSERT_EQ(DifferentBytes(captured, probe->Video().data(), frameBytes), 0u) << "frame " << k;
    }
  }
  SetWallClock(nullptr);
  SetMonotonicClock(nullptr);
  engine->Player.reset();
}

// ---------------------------------------------------------------------------------
// What each frame of the capture draws, seen in feedback mode

// Marks in the feedback stream, placed between the layers.
constexpr float BoatMark = 1, AfterBoatMark = 2, ScrollerMark = 3;

struct TPoint {
  double X, Y;
};

// What one frame drew: the boat's triangles and the scroller's, in design units.
struct TFrameShapes {
  std::vector<TPoint> Boat;
  std::vector<TPoint> Glyphs;
};

constexpr double Shrink = 1.0 / 64;  // keeps the whole line of text inside the view

// Turns on feedback mode with the view shrunk about its centre, or back off and reads
// what was drawn; in between it only marks the stream.
class TFeedbackProbe : public IRenderer {
 public:
  enum TRole { Start, Mark, Finish };
  TFeedbackProbe(TRole role, float mark, std::vector<TFrameShapes>* frames, std::vector<GLfloat>* buffer)
      : FRole(role), FMark(mark), FFrames(frames), FBuffer(buffer) {}
  void Render(double) override {
    if (FRole == Start) {
      glFeedbackBuffer(GLsizei(FBuffer->size()), GL_2D, FBuffer->data());
      glRenderMode(GL_FEEDBACK);
      glScaled(Shrink, Shrink, 1);
    } else if (FRole == Mark) {
      glPassThrough(FMark);
    } else {
      FFrames->push_back(Parse(glRenderMode(GL_RENDER)));
    }
  }
  double MapTime(double time) override { return time; }
  std::int32_t GetScene() override { return 0; }

 private:
  TFrameShapes Parse(GLint count) const {
    TFrameShapes shapes;
    std::vector<TPoint>* into = nullptr;
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    const GLfloat* b = FBuffer->data();
    for (GLint i = 0; i < count;) {
      const GLint token = GLint(b[i++]);
      if (token == GL_PASS_THROUGH_TOKEN) {
        const float mark = b[i++];
        into = mark == BoatMark ? &shapes.Boat : mark == ScrollerMark ? &shapes.Glyphs : nullptr;
      } else if (token == GL_POLYGON_TOKEN) {
        const GLint n = GLint(b[i++]);
        for (GLint v = 0; v < n; ++v, i += 2) {
          const double ndcX = (b[i] / (viewport[2] / 2.0) - 1) / Shrink;
          const double ndcY = (b[i + 1] / (viewport[3] / 2.0) - 1) / Shrink;
          if (into) into->push_back({(ndcX + 1) / 2 * DesignWidth, (ndcY + 1) / 2 * DesignHeight});
        }
      } else {
        ADD_FAILURE() << "unexpected feedback token " << token;
        break;
      }
    }
    return shapes;
  }

  TRole FRole;
  float FMark;
  std::vector<TFrameShapes>* FFrames;
  std::vector<GLfloat>* FBuffer;
};

// The boat's left edge before it is turned. Mesa hands its quad over as the triangles
// (0, 1, 3) and (1, 2, 3); the quad turns about a point half its height above its
// upper edge, on its vertical middle line, which the turn does not move.
double BoatLeft(const std::vector<TPoint>& t) {
  const TPoint v0 = t[0], v1 = t[1], v3 = t[2], v2 = t[4];
  const double angle = std::atan2(v1.Y - v0.Y, v1.X - v0.X);
  const double width = std::hypot(v1.X - v0.X, v1.Y - v0.Y);
  const double height = std::hypot(v3.X - v0.X, v3.Y - v0.Y);
  const double centreX = (v0.X + v2.X) / 2;
  const double pivotX = centreX - height * std::sin(angle);
  return pivotX - width / 2;
}

TEST_F(CaptureTest, EachFrameMovesTheScrollerTenUnitsAndTheBoatOne) {
  TCaptureOptions options;  // the default step of 16 ms
  std::unique_ptr<TCapture> capture;
  {
    TTemporaryFilesLock lock;
    capture = std::make_unique<TCapture>(options, TOLVANE_PROGRAM);
  }
  std::vector<TFrameShapes> frames;
  std::vector<GLfloat> buffer(1 << 20);
  auto& layers = *capture->Engine().Renderers;
  ASSERT_EQ(layers.size(), 5u);
  auto probe = [&](TFeedbackProbe::TRole role, float mark) {
    return std::make_shared<TFeedbackProbe>(role, mark, &frames, &buffer);
  };
  // Background, sun, boat, water, scroller, with the probes between.
  layers = {probe(TFeedbackProbe::Start, 0),      layers[0], layers[1],
            probe(TFeedbackProbe::Mark, BoatMark),      layers[2],
            probe(TFeedbackProbe::Mark, AfterBoatMark), layers[3],
            probe(TFeedbackProbe::Mark, ScrollerMark),  layers[4],
            probe(TFeedbackProbe::Finish, 0)};

  std::vector<std::size_t> framesAfterPass;
  EXPECT_EQ(capture->DrawFrames(12, [&](std::int64_t) { framesAfterPass.push_back(frames.size()); }), 12);
  SetWallClock(nullptr);
  SetMonotonicClock(nullptr);
  capture->Engine().Player.reset();

  // The first pass comes as the loop starts and draws nothing; every later one draws one frame.
  ASSERT_EQ(framesAfterPass, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  for (std::size_t f = 1; f < frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_EQ(frames[f].Boat.size(), 6u);
    // The shrunk view's window coordinates, floats, carry a few thousandths of a unit.
    EXPECT_NEAR(BoatLeft(frames[f].Boat) - BoatLeft(frames[f - 1].Boat), 1.0, 0.02);
    ASSERT_EQ(frames[f].Glyphs.size(), frames[f - 1].Glyphs.size());
    ASSERT_GT(frames[f].Glyphs.size(), 300u * 6);
    for (std::size_t v = 0; v < frames[f].Glyphs.size(); ++v) {
      EXPECT_NEAR(frames[f].Glyphs[v].X - frames[f - 1].Glyphs[v].X, -10.0, 1e-2) << "vertex " << v;
      EXPECT_NEAR(frames[f].Glyphs[v].Y, frames[f - 1].Glyphs[v].Y, 1e-2) << "vertex " << v;
    }
  }
}

// ---------------------------------------------------------------------------------
// The video

TEST_F(CaptureTest, TwoCapturesGiveTheSameDecodedFrames) {
  std::vector<std::string> hashes;
  for (const char* name : {"first", "second"}) {
    const std::string dir = MakeTestDirectory(std::string("capture-") + name);
    const std::string video = dir + "/video.mp4";
    TProgramResult result =
        RunProgram(CaptureProgram(dir), {"--size", "160x90", "--seconds", "1", "--out", video}, {}, 120);
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    // The summary names the file, its size, duration, frames, rate and the time taken.
    EXPECT_NE(result.Output.find("tolvane-capture: done: " + video + "\n"), std::string::npos) << result.Output;
    EXPECT_NE(result.Output.find("  size      "), std::string::npos);
    EXPECT_NE(result.Output.find("  duration  1.008 s: 63 frames at 62.5 frames per second, 160x90\n"),
              std::string::npos)
        << result.Output;
    EXPECT_NE(result.Output.find("  took      "), std::string::npos);
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"tolvane", "tolvane-capture", "video.mp4"}))
        << "the tool, the program and the video, nothing else";
    hashes.push_back(CommandOutput("ffmpeg -v error -i '" + video + "' -f framemd5 - | grep -v '^#'"));
  }
  EXPECT_EQ(Count("\n" + hashes[0], "\n0,"), 63u) << hashes[0];
  EXPECT_EQ(hashes[0], hashes[1]);
}

// A size of another shape than 16:9 frames the show as a screen of that shape does: the
// pictures of the 16:9 capture, unstretched and centred, between black bars.
TEST_F(CaptureTest, ASizeOfAnotherShapeFramesTheShowBetweenBlackBars) {
  struct TCase {
    int width, height;
    int left, top;  // where the 256x144 picture lies, from the top left corner
  };
  // The first is the 16:9 capture the others are compared with. A picture 7.5 times
  // smaller than the design's: at a whole ratio (160x90, 12 times) GL would sample the
  // pictures at their texels' very borders, where a shift of the frame tips the choice.
  const std::vector<TCase> cases = {{256, 144, 0, 0}, {256, 150, 0, 3}, {320, 144, 32, 0}};
  std::vector<std::string> frames;
  for (const TCase& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    const std::string dir = MakeTestDirectory("capture-shape");
    const std::string tee = "tee '" + dir + "/raw' | exec '" + FindInPath("ffmpeg") + "' \"$@\"";
    TProgramResult result = RunProgram(CaptureProgram(dir), {"--size", size, "--seconds", "0.2", "--out", dir + "/v.mp4"},
                                       {FakeEncoderPath(dir, tee)}, 120);
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    frames.push_back(ReadFile(dir + "/raw"));
    const std::size_t frameBytes = YUV420Bytes(c.width, c.height);
    const std::size_t count = frames[0].size() / YUV420Bytes(256, 144);
    ASSERT_EQ(frames.back().size(), count * frameBytes);
    ASSERT_GE(count, 10u);

    for (std::size_t k = 1; k < count; ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      const auto* picture = reinterpret_cast<const std::uint8_t*>(frames[0].data()) + k * YUV420Bytes(256, 144);
      const auto* framed = reinterpret_cast<const std::uint8_t*>(frames.back().data()) + k * frameBytes;
      // Brightness, pixel by pixel: the picture's own inside, black (16) outside.
      std::size_t unlike = 0, lit = 0;
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          const std::uint8_t luma = framed[y * c.width + x];
          const int px = x - c.left, py = y - c.top;
          if (px >= 0 && px < 256 && py >= 0 && py < 144)
            unlike += luma != picture[py * 256 + px];
          else
            lit += luma != 16;
        }
      }
      EXPECT_EQ(unlike, 0u) << "pixels of the picture unlike the 16:9 capture's";
      EXPECT_EQ(lit, 0u) << "pixels of the bars not black";
      // Colour: grey (128) in each 2x2 block that lies wholly in a bar.
      const std::uint8_t* u = framed + c.width * c.height;
      const std::uint8_t* v = u + c.width * c.height / 4;
      std::size_t coloured = 0;
      for (int by = 0; by < c.height / 2; ++by) {
        for (int bx = 0; bx < c.width / 2; ++bx) {
          const bool inBar =
              2 * by + 1 < c.top || 2 * by >= c.top + 144 || 2 * bx + 1 < c.left || 2 * bx >= c.left + 256;
          const std::size_t at = std::size_t(by * c.width / 2 + bx);
          if (inBar) coloured += u[at] != 128 || v[at] != 128;
        }
      }
      EXPECT_EQ(coloured, 0u) << "colour in the bars";
    }
  }
}

// The song's samples, mono 16-bit, from the WAV the build made.
std::vector<std::int16_t> SongSamples() {
  const std::string song = ReadFile(std::string(TOLVANE_ASSET_DIR) + "/SONG").substr(44);
  std::vector<std::int16_t> samples(song.size() / 2);
  std::memcpy(samples.data(), song.data(), samples.size() * 2);
  return samples;
}

// The shift (in samples, from -`range` to `range`) at which `heard` from `start` on
// best matches the song looped from sample 0.
long BestShift(const std::vector<std::int16_t>& heard, const std::vector<std::int16_t>& song, std::size_t start,
               std::size_t length, long range) {
  long best = 0;
  double bestScore = -1e300;
  for (long shift = -range; shift <= range; ++shift) {
    double score = 0;
    for (std::size_t i = start; i < start + length; ++i) {
      const long at = long(i) + shift;
      const std::size_t looped = std::size_t((at % long(song.size()) + long(song.size())) % long(song.size()));
      score += double(heard[i]) * double(song[looped]);
    }
    if (score > bestScore) bestScore = score, best = shift;
  }
  return best;
}

TEST_F(CaptureTest, TheWholeShowLastsUntilThe77thReportWithTheLoopedSongInSync) {
  // At 16 ms a step the reports come every 1008 ms: the 77th ends the loop at
  // 77.616 s, in pass 4851. At 25 per second they come every 1000 ms.
  struct TCase {
    std::vector<std::string> rate;
    long frames;
    double seconds;
  };
  const std::vector<TCase> cases = {{{}, 4852, 77.632}, {{"--fps", "25"}, 1926, 77.04}};
  const std::vector<std::int16_t> song = SongSamples();
  ASSERT_GT(song.size(), 44100u * 10);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.rate.empty() ? "default step" : "--fps " + c.rate[1]);
    const std::string dir = MakeTestDirectory("capture-show");
    const std::string video = dir + "/show.mp4";
    std::vector<std::string> arguments = {"--size", "64x36", "--out", video};
    arguments.insert(arguments.end(), c.rate.begin(), c.rate.end());
    TProgramResult result = RunProgram(CaptureProgram(dir), arguments, {}, 240);
    const std::string& out = result.Output;
    ASSERT_EQ(result.ExitCode, 0) << out.substr(out.size() - std::min<std::size_t>(2000, out.size()));
    EXPECT_EQ(Count(result.Output, " fps\r"), 77u) << "the loop's own reports, once each";
    EXPECT_EQ(result.Output.find("Mapped Window"), std::string::npos) << "the window is never shown";

    EXPECT_EQ(FrameCount(video), c.frames);
    const double frame = c.seconds / double(c.frames);
    EXPECT_NEAR(StreamDuration(video, "v"), c.seconds, 1e-3);
    EXPECT_NEAR(StreamDuration(video, "a"), StreamDuration(video, "v"), frame);

    const std::string sound = dir + "/sound.raw";
    const std::string decode = "ffmpeg -v error -i '" + video + "' -map 0:a -f s16le -ac 1 -ar 44100 '" + sound + "'";
    ASSERT_EQ(std::system(decode.c_str()), 0);
    const std::string bytes = ReadFile(sound);
    std::vector<std::int16_t> heard(bytes.size() / 2);
    std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
    ASSERT_GT(heard.size(), std::size_t(44100 * 77));
    // At the start, in the middle, across the song's first return to its beginning where
    // the show lasts that long (a song shorter than the show), and near the end: the best
    // match is the song from frame 0 on, within a millisecond (44 samples).
    std::vector<std::size_t> starts = {0, 44100 * 40, 44100 * 76};
    if (song.size() + 11025 + 441 < heard.size()) starts.push_back(song.size() - 11025);
    for (std::size_t start : starts) {
      ASSERT_LE(start + 22050 + 441, heard.size());
      EXPECT_LE(std::labs(BestShift(heard, song, start, 22050, 441)), 44) << "at sample " << start;
    }
  }
}

// ---------------------------------------------------------------------------------
// Failures: one line, a non-zero exit, and no file at the output path

TEST_F(CaptureTest, BadOptionsGetOneLineAndExit2BeforeAnythingIsDone) {
  struct TCase {
    std::vector<std::string> arguments;
    std::string line;
  };
  const std::string usage = "; usage: scripts/capture.sh [--fps N] [--size WxH] [--out FILE] [--seconds S]\n";
  const std::vector<TCase> cases = {
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"--size"}, "--size needs a value"},
      {{"--size", "big"}, "--size must be WIDTHxHEIGHT, e.g. 1920x1080, not \"big\""},
      {{"--size", "0x0"}, "--size must be two even numbers from 2 to 16384, not \"0x0\""},
      {{"--size", "1921x1080"}, "--size must be two even numbers from 2 to 16384, not \"1921x1080\""},
      {{"--size", "32768x2"}, "--size must be two even numbers from 2 to 16384, not \"32768x2\""},
      {{"--fps", "0"}, "--fps must be a whole number from 1 to 240, not \"0\""},
      {{"--fps", "241"}, "--fps must be a whole number from 1 to 240, not \"241\""},
      {{"--fps", "29.97"}, "--fps must be a whole number from 1 to 240, not \"29.97\""},
      {{"--seconds", "0"}, "--seconds must be a positive number of seconds, not \"0\""},
      {{"--seconds", "-3"}, "--seconds must be a positive number of seconds, not \"-3\""},
  };
  const std::string dir = MakeTestDirectory("capture-options");
  const std::string program = CaptureProgram(dir);
  for (const TCase& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), {"--out", dir + "/video.mp4"});
    TProgramResult result = RunProgram(program, arguments, {}, 30);
    EXPECT_EQ(result.ExitCode, 2) << c.line;
    EXPECT_EQ(result.Output, "tolvane-capture: " + c.line + usage);
  }
  EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"tolvane", "tolvane-capture"}));
}

TEST_F(CaptureTest, FailuresLeaveNoFileAtTheOutputPath) {
  struct TCase {
    const char* label;
    std::string folder;                    // the output's folder; "" for a fresh test folder
    std::string encoder;                   // the stand-in ffmpeg's script; "" for the real one
    std::vector<std::string> environment;  // "<dir>" stands for the test folder
    int exitCode;
    std::string line;                      // what the one line says
  };
  // Stand-ins that pass on to the real ffmpeg name it by its path.
  const std::string ffmpeg = "'" + FindInPath("ffmpeg") + "'";
  const std::vector<TCase> cases = {
      {"no ffmpeg", "", "", {"PATH=<dir>/out"}, 1,
       "ffmpeg is not installed (no ffmpeg in PATH); apt-get install ffmpeg"},
      {"a folder that does not exist", "/nonexistent-folder", "", {}, 1,
       "cannot write into the folder /nonexistent-folder: No such file or directory"},
      {"no X server", "", "", {"DISPLAY=:4711"}, 200,
       "the engine ended with exit code 200; its last message on standard output says why"},
      {"ffmpeg dies part-way", "", "head -c 500000 >/dev/null; exit 1", {}, 1,
       "ffmpeg stopped part-way (exit code 1)"},
      {"ffmpeg is killed", "", "head -c 500000 >/dev/null; kill -9 $$", {}, 1,
       "ffmpeg stopped part-way (killed by signal 9)"},
      {"ffmpeg stops reading and hangs", "", "exec 0<&-; sleep 600", {}, 1,
       "ffmpeg stopped part-way (killed by signal 9)"},
      {"ffmpeg fails at the end", "",
       "cat >/dev/null; echo 'Error writing trailer' >&2; echo 'Conversion failed!' >&2; exit 1", {}, 1,
       "ffmpeg could not complete the video (exit code 1): Error writing trailer; Conversion failed!"},
      // A stuck ffmpeg is stopped once it has not moved for the limit.
      {"ffmpeg takes no frame", "", "while :; do sleep 1; done", {"TOLVANE_CAPTURE_STUCK_AFTER=2"}, 1,
       "ffmpeg is stuck: it took no frame for 2 s, and was stopped"},
      {"ffmpeg takes every frame, then writes nothing", "", "cat >/dev/null; while :; do sleep 1; done",
       {"TOLVANE_CAPTURE_STUCK_AFTER=2"}, 1,
       "ffmpeg is stuck: after the last frame it wrote nothing into the video for 2 s, and was stopped"},
      {"a limit that is no number", "", "", {"TOLVANE_CAPTURE_STUCK_AFTER=soon"}, 2,
       "TOLVANE_CAPTURE_STUCK_AFTER must be a positive number of seconds, not \"soon\""},
      // Exit code 0 is ffmpeg's word: the file must hold the video. The output file is
      // ffmpeg's last argument.
      {"ffmpeg writes no video and ends with 0", "", "cat >/dev/null; for last; do :; done; echo video >\"$last\"",
       {}, 1, "ffmpeg ended with exit code 0, but did not write the video: its file is not an MP4 video (it has no index)"},
      {"ffmpeg writes 3 of the frames and ends with 0", "",
       "{ head -c " + std::to_string(3 * YUV420Bytes(320, 180)) + "; cat >/dev/null; } | " + ffmpeg + " \"$@\"", {}, 1,
       "ffmpeg ended with exit code 0, but did not write the video: its video track holds 3 frames instead of 125"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = MakeTestDirectory("capture-failure");
    const std::string folder = c.folder.empty() ? dir + "/out" : c.folder;
    mkdir((dir + "/out").c_str(), 0755);
    std::vector<std::string> environment;
    for (std::string setting : c.environment) {
      if (setting.find("<dir>") != std::string::npos) setting.replace(setting.find("<dir>"), 5, dir);
      environment.push_back(setting);
    }
    if (!c.encoder.empty()) environment.push_back(FakeEncoderPath(dir, c.encoder));
    // 173 kB a frame: more than the pipe holds once the stand-in has stopped reading.
    TProgramResult result = RunProgram(
        CaptureProgram(dir), {"--size", "320x180", "--seconds", "2", "--out", folder + "/video.mp4"}, environment, 120);
    EXPECT_EQ(result.ExitCode, c.exitCode) << result.Output;
    EXPECT_EQ(FailureLines(result.Output), "tolvane-capture: " + c.line + "\n") << result.Output;
    EXPECT_EQ(FolderEntries(dir + "/out"), std::vector<std::string>{});
    EXPECT_TRUE(ProcessesEnd(dir + "/out", 2)) << "ffmpeg stopped";
  }
}

// The capture's own memory comes first: with too little for its pictures it ends with
// one line and 1 (not the engine's 217) before ffmpeg is started, and leaves nothing.
TEST_F(CaptureTest, TooLittleMemoryForThePicturesEndsBeforeFFmpegStarts) {
  if (!AddressSpaceCanBeLimited()) GTEST_SKIP() << "a sanitizer's allocator aborts instead of failing";
  const std::string dir = MakeTestDirectory("capture-memory");
  const std::string out = dir + "/out";
  mkdir(out.c_str(), 0755);
  // The stand-in notes what the capture had mapped when it started ffmpeg, and that it
  // did, and becomes the real one.
  const std::string encoder = FakeEncoderPath(dir, "grep VmPeak /proc/$PPID/status >\"$0.peak\"; : >\"$0.started\"; exec '" +
                                                       FindInPath("ffmpeg") + "' \"$@\"");
  const std::string program = CaptureProgram(dir);
  TProgramResult small =
      RunProgram(program, {"--size", "2x2", "--seconds", "0.1", "--out", out + "/small.mp4"}, {encoder}, 60);
  ASSERT_EQ(small.ExitCode, 0) << small.Output;
  const std::string peak = ReadFile(dir + "/fake-bin/ffmpeg.peak");
  const long kilobytes = std::atol(peak.substr(peak.find_first_of("0123456789")).c_str());
  ASSERT_GT(kilobytes, 0) << peak;
  unlink((dir + "/fake-bin/ffmpeg.started").c_str());
  unlink((out + "/small.mp4").c_str());

  // At 4096x4096 the offscreen picture takes 64 MB (and as much for its depth), the ring
  // of pictures 280 MB: the limit leaves room for the first, not the second.
  const std::string limit = std::to_string(kilobytes + 192 * 1024);
  TProgramResult result = RunProgram(
      "/bin/sh", {"-c", "ulimit -v " + limit + "; exec \"$0\" \"$@\"", program, "--size", "4096x4096", "--seconds",
                  "0.1", "--out", out + "/video.mp4"},
      {encoder}, 60);
  if (result.ExitCode == 2) GTEST_SKIP() << "this OpenGL draws smaller pictures offscreen: " << result.Output;
  EXPECT_EQ(result.ExitCode, 1) << result.Output;
  EXPECT_EQ(FailureLines(result.Output),
            "tolvane-capture: not enough memory for the capture (std::bad_alloc); a smaller --size needs less\n")
      << result.Output;
  EXPECT_FALSE(FileExists(dir + "/fake-bin/ffmpeg.started")) << "ffmpeg was started before the pictures were there";
  EXPECT_EQ(FolderEntries(out), std::vector<std::string>{});
}

// A small file system of its own for the output, as root may mount one; permission
// bits do not stop root, a read-only or full one does.
class TSmallFileSystem {
 public:
  TSmallFileSystem(const std::string& path, unsigned long flags, const std::string& options) : Path(path) {
    if (mount("tolvane-capture-test", path.c_str(), "tmpfs", flags, options.c_str()) != 0)
      Problem = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  ~TSmallFileSystem() {
    if (Problem.empty()) umount2(Path.c_str(), MNT_DETACH);
  }
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;
  std::string Path;
  std::string Problem;
};

TEST_F(CaptureTest, AFolderThatCannotBeWrittenOrFillsUpLeavesNoFile) {
  struct TCase {
    const char* label;
    unsigned long flags;
    std::string line;
  };
  const std::vector<TCase> cases = {
      {"read-only", MS_RDONLY, "cannot write into the folder <out>: Read-only file system"},
      {"full", 0, "No space left on device"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = MakeTestDirectory("capture-disk");
    const std::string out = dir + "/out";
    mkdir(out.c_str(), 0755);
    TSmallFileSystem disk(out, c.flags, "size=64k");
    // Where the test command requires its servers, it runs as root, and a mount that
    // fails is a fault of the machine, not a reason to check less.
    if (!disk.Problem.empty() && ServersRequired()) FAIL() << disk.Problem;
    if (!disk.Problem.empty()) GTEST_SKIP() << disk.Problem;
    TProgramResult result =
        RunProgram(CaptureProgram(dir), {"--size", "320x180", "--seconds", "2", "--out", out + "/video.mp4"}, {}, 120);
    EXPECT_EQ(result.ExitCode, 1) << result.Output;
    std::string line = c.line;
    if (line.find("<out>") != std::string::npos) line.replace(line.find("<out>"), 5, out);
    const std::string failure = FailureLines(result.Output);
    EXPECT_EQ(Count(failure, "\n"), 1u) << result.Output;
    EXPECT_NE(failure.find(line), std::string::npos) << result.Output;
    EXPECT_EQ(FolderEntries(out), std::vector<std::string>{});
  }
}

TEST_F(CaptureTest, CtrlCStopsTheCaptureAndFFmpegAndLeavesNoFile) {
  // Ctrl-C and its kin end the capture within a second, whatever it is doing, and stop
  // ffmpeg; SIGKILL cannot be caught, but ffmpeg dies with the capture all the same.
  struct TCase {
    const char* label;
    int signal;
    std::string encoder;  // the stand-in ffmpeg's script; "" for the real one
    std::string ready;    // a file that appears when the moment has come; "" for the first frames
    int exitCode;
  };
  const std::vector<TCase> cases = {
      {"Ctrl-C while drawing", SIGINT, "", "", 130},
      {"SIGTERM while drawing", SIGTERM, "", "", 130},
      {"SIGQUIT while drawing", SIGQUIT, "", "", 130},
      {"Ctrl-C while ffmpeg finishes the file", SIGINT, "cat >/dev/null; : >\"$0.drained\"; exec sleep 600",
       "drained", 130},
      // A stand-in that would go on for good once its input ends.
      {"SIGKILL while drawing", SIGKILL, "cat >/dev/null; while :; do sleep 1; done", "", 128 + SIGKILL},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = MakeTestDirectory("capture-interrupt");
    const std::string out = dir + "/out";
    mkdir(out.c_str(), 0755);
    std::vector<std::string> environment;
    // The stand-in marks the moment beside its own script ($0).
    if (!c.encoder.empty()) environment.push_back(FakeEncoderPath(dir, c.encoder));
    TRunningProgram running = StartProgram(
        CaptureProgram(dir), {"--size", "320x180", "--seconds", c.ready.empty() ? "100" : "1", "--out", out + "/video.mp4"},
        environment);
    ASSERT_TRUE(WaitForOutput(running, "tolvane-capture: capturing", 60)) << running.Output;
    if (c.ready.empty()) usleep(500000);
    for (int i = 0; i < 600 && !c.ready.empty() && !FileExists(dir + "/fake-bin/ffmpeg." + c.ready); ++i)
      usleep(50000);
    kill(running.Pid, c.signal);
    TProgramResult result = FinishProgram(running, 2);
    EXPECT_FALSE(result.TimedOut) << "still running a second after the signal";
    EXPECT_EQ(result.ExitCode, c.exitCode) << result.Output;
    // No ffmpeg is left writing into the folder.
    EXPECT_TRUE(ProcessesEnd(out, 2));
    if (c.signal == SIGKILL) {
      EXPECT_EQ(FolderEntries(out).size(), 1u) << "its temporary file, for the next capture to remove";
      continue;
    }
    EXPECT_NE(result.Output.find("tolvane-capture: interrupted; no video was written\n"), std::string::npos)
        << result.Output;
    EXPECT_EQ(FolderEntries(out), std::vector<std::string>{});
  }
}

// A signal the moment the engine's temporary font file appears beside the capture ends
// it only once that name is gone: the capture's threads and the engine's reading ahead
// take no signal. Ctrl-C and SIGHUP end it as an interrupted capture that leaves
// nothing; SIGUSR1, which it does not catch, ends it at once, leaving only its own
// unfinished video for the next capture to remove.
TEST_F(CaptureTest, ASignalTheMomentTheFontFileAppearsLeavesItNot) {
  const char* const font = "quendel-epic-tolvane-temp-font.ttf";
  const char* const song = "quendel-epic-tolvane-temp-waveform.wav";
  struct TCase {
    int signal;
    int exitCode;
  };
  for (const TCase& c : {TCase{SIGINT, 130}, TCase{SIGHUP, 130}, TCase{SIGUSR1, 128 + SIGUSR1}}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      SCOPED_TRACE(std::string(strsignal(c.signal)) + ", attempt " + std::to_string(attempt));
      const std::string dir = MakeTestDirectory("capture-signal-race");
      const std::string out = dir + "/out";
      mkdir(out.c_str(), 0755);
      const std::string program = CaptureProgram(dir);
      TCreationWatch watch(dir);
      TRunningProgram running =
          StartProgram(program, {"--size", "64x36", "--seconds", "0.1", "--out", out + "/video.mp4"});
      const bool created = !watch.Wait({font}, 60).empty();
      if (created) kill(running.Pid, c.signal);
      TProgramResult result = FinishProgram(running, 60);
      ASSERT_TRUE(created) << result.Output;
      EXPECT_EQ(result.ExitCode, c.exitCode) << result.Output;
      EXPECT_FALSE(FileExists(dir + "/" + font));
      EXPECT_FALSE(FileExists(dir + "/" + song));
      if (c.exitCode == 130) {
        EXPECT_EQ(FolderEntries(out), std::vector<std::string>{});
      }
    }
  }
}

// A capture that was killed cannot remove its temporary file: the next capture into the
// folder does, and leaves those of captures that run alone.
TEST_F(CaptureTest, TheNextCaptureRemovesTheTemporaryFilesOfKilledOnes) {
  struct TCase {
    const char* label;
    std::string leftover;  // the name beside video.mp4; "<pid>" is the new capture's
    bool locked;           // a lock is held on it, as a running capture holds it
    int exitCode;
    bool kept;
  };
  const std::vector<TCase> cases = {
      {"a killed capture's", "video.mp4.9999999.partial", false, 0, false},
      {"another output's, of a killed capture", "other.mp4.9999999.partial", false, 0, false},
      {"one of a process that runs", "other.mp4.1.partial", false, 0, true},
      {"a killed capture's of the same number as the new one", "video.mp4.<pid>.partial", false, 0, false},
      {"a running capture's of the same number", "video.mp4.<pid>.partial", true, 1, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = MakeTestDirectory("capture-leftover");
    const std::string video = dir + "/video.mp4";
    // The shell makes the file, under its own number, and becomes the capture.
    std::string leftover = c.leftover;
    const bool own = leftover.find("<pid>") != std::string::npos;
    if (own) leftover.replace(leftover.find("<pid>"), 5, "$$");
    const std::string script = std::string(c.locked ? "exec 9>\"$1/" + leftover + "\"; flock -x 9; "
                                                    : ": >\"$1/" + leftover + "\"; ") +
                               "exec \"$0\" --size 64x36 --seconds 0.1 --out \"$1/video.mp4\"";
    TProgramResult result = RunProgram("/bin/sh", {"-c", script, CaptureProgram(dir), dir}, {}, 60);
    EXPECT_EQ(result.ExitCode, c.exitCode) << result.Output;
    std::vector<std::string> entries = FolderEntries(dir);
    std::sort(entries.begin(), entries.end());
    const bool kept = std::count_if(entries.begin(), entries.end(),
                                    [](const std::string& name) { return name.find(".partial") != std::string::npos; });
    EXPECT_EQ(kept, c.kept) << testing::PrintToString(entries);
    EXPECT_EQ(FileExists(video), c.exitCode == 0);
    if (c.exitCode != 0) {
      EXPECT_NE(FailureLines(result.Output).find("tolvane-capture: cannot take the temporary name " + video + "."),
                std::string::npos)
          << result.Output;
      EXPECT_NE(result.Output.find(".partial: File exists\n"), std::string::npos) << result.Output;
    }
  }
}

// The capture writes a regular file or a new name, and nothing else: what stands at the
// output path is refused before a frame is drawn, and left as it is. A symbolic link is
// replaced by the video, its target untouched.
TEST_F(CaptureTest, TheOutputIsARegularFileOrANewName) {
  struct TCase {
    const char* label;
    std::function<bool(const std::string& path)> make;  // false when it cannot be made here
    mode_t type;
    std::string line;
  };
  const auto socketAt = [](const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
  };
  const std::vector<TCase> cases = {
      {"a device", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       S_IFCHR, "is a device; the capture writes only to a regular file or a new name"},
      {"a fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, S_IFIFO,
       "is a fifo; the capture writes only to a regular file or a new name"},
      {"a socket", socketAt, S_IFSOCK, "is a socket; the capture writes only to a regular file or a new name"},
      {"a folder", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, S_IFDIR,
       "is a folder; name a file in it"},
      {"a symbolic link", [](const std::string& p) { return symlink("target", p.c_str()) == 0; }, S_IFREG, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = MakeTestDirectory("capture-output");
    const std::string out = dir + "/video.mp4";
    WriteFile(dir + "/target", "kept");
    if (!c.make(out)) {
      ADD_FAILURE() << "cannot make " << c.label << ": " << std::strerror(errno);
      continue;
    }
    TProgramResult result =
        RunProgram(CaptureProgram(dir), {"--size", "64x36", "--seconds", "0.1", "--out", out}, {}, 60);
    struct stat status {};
    ASSERT_EQ(lstat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & S_IFMT, c.type);
    EXPECT_EQ(ReadFile(dir + "/target"), "kept");
    if (c.line.empty()) {
      EXPECT_EQ(result.ExitCode, 0) << result.Output;
      EXPECT_EQ(FrameCount(out), 7);
      continue;
    }
    EXPECT_EQ(result.ExitCode, 1) << result.Output;
    EXPECT_EQ(result.Output, "tolvane-capture: --out " + out + " " + c.line + "\n");
  }
}

// A closed standard output or error must not become the X connection or ffmpeg's pipe.
TEST_F(CaptureTest, AClosedStandardOutputOrErrorIsASilentCapture) {
  for (const std::string closing : {">&-", "2>&-"}) {
    SCOPED_TRACE(closing);
    const std::string dir = MakeTestDirectory("capture-closed");
    const std::string video = dir + "/video.mp4";
    TProgramResult result = RunProgram(
        "/bin/sh", {"-c", "exec \"$0\" --size 64x36 --seconds 0.2 --out \"$1\" " + closing, CaptureProgram(dir), video},
        {}, 60);
    EXPECT_FALSE(result.TimedOut);
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_EQ(FrameCount(video), 13);
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"tolvane", "tolvane-capture", "video.mp4"}))
        << "the tool, the program and the video, nothing else";
  }
}

// An X server of the test's own, stopped however the test ends.
struct TPrivateXServer {
  TRunningProgram Server;
  std::string Number;  // its display number once it is ready
  TPrivateXServer() {
    // -noreset: a server that resets when its last client leaves throws out one that
    // connects meanwhile.
    Server = StartProgram("/usr/bin/Xvfb",
                          {"-displayfd", "1", "-noreset", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    // It writes its display number when it is ready.
    for (int i = 0; i < 200 && Number.empty(); ++i) {
      WaitForOutput(Server, "(collects what comes for a while)", 0.1);
      std::size_t at = 0;
      for (std::size_t end; (end = Server.Output.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = Server.Output.substr(at, end - at);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) Number = line;
      }
    }
  }
  ~TPrivateXServer() { Stop(); }
  TPrivateXServer(const TPrivateXServer&) = delete;
  TPrivateXServer& operator=(const TPrivateXServer&) = delete;
  void Stop() {
    if (Server.Pid > 0) kill(Server.Pid, SIGKILL);
    if (Server.Pid > 0) FinishProgram(Server, 10);
  }
};

TEST_F(CaptureTest, AnXServerThatGoesAwayLeavesNoFile) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
  // While the frames are drawn nothing is written; once the video has its name, it is
  // complete, whatever goes away after.
  struct TCase {
    const char* label;
    std::string encoder;  // the stand-in ffmpeg's script, "<pid>" and "<n>" the server's; "" for the real one
    int exitCode;
    std::string line;
  };
  const std::vector<TCase> cases = {
      {"while drawing", "", 1, "the X server went away; no video was written"},
      {"after the video is written",
       "'" + FindInPath("ffmpeg") + "' \"$@\"; kill <pid>; while xdpyinfo -display :<n> >/dev/null 2>&1; do sleep 0.05; done", 0,
       "the X server went away after the video was written; it is complete"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    TPrivateXServer server;
    ASSERT_FALSE(server.Number.empty()) << server.Server.Output;
    const std::string dir = MakeTestDirectory("capture-x-dies");
    const std::string out = dir + "/out";
    mkdir(out.c_str(), 0755);
    std::vector<std::string> environment = {"DISPLAY=:" + server.Number};
    std::string encoder = c.encoder;
    if (!encoder.empty()) {
      encoder.replace(encoder.find("<pid>"), 5, std::to_string(server.Server.Pid));
      encoder.replace(encoder.find("<n>"), 3, server.Number);
      environment.push_back(FakeEncoderPath(dir, encoder));
    }
    TRunningProgram running = StartProgram(
        CaptureProgram(dir), {"--size", "320x180", "--seconds", encoder.empty() ? "100" : "0.5", "--out", out + "/video.mp4"},
        environment);
    ASSERT_TRUE(WaitForOutput(running, "tolvane-capture: capturing", 60)) << running.Output;
    if (encoder.empty()) {
      usleep(500000);
      server.Stop();
    }
    TProgramResult result = FinishProgram(running, 30);
    EXPECT_EQ(result.ExitCode, c.exitCode) << result.Output;
    const std::string failure = FailureLines(result.Output);
    EXPECT_NE(failure.find("tolvane-capture: " + c.line + "\n"), std::string::npos) << result.Output;
    EXPECT_EQ(failure.find("no video was written") == std::string::npos, c.exitCode == 0) << result.Output;
    EXPECT_EQ(FolderEntries(out), c.exitCode == 0 ? std::vector<std::string>{"video.mp4"} : std::vector<std::string>{});
    EXPECT_TRUE(ProcessesEnd(out, 2)) << "ffmpeg stopped";
  }
}

// ffmpeg is stuck only when it does not move for the limit: one slower than the limit
// in all, but never for that long on a frame, makes the video.
TEST_F(CaptureTest, AnEncoderSlowerThanTheStuckLimitInAllIsNotStuck) {
  const std::string dir = MakeTestDirectory("capture-slow");
  const std::string video = dir + "/video.mp4";
  // A quarter of a second for each of the 63 frames: more than 15 s in all, half as long
  // again as the limit, which leaves the real ffmpeg behind the stand-in (started at once,
  // ten steps nicer than the capture) time to start on a loaded machine.
  const std::string slow = "{ i=0; while [ $i -lt 63 ]; do head -c " + std::to_string(YUV420Bytes(320, 180)) +
                           "; sleep 0.25; i=$((i+1)); done; cat; } | '" + FindInPath("ffmpeg") + "' \"$@\"";
  TProgramResult result =
      RunProgram(CaptureProgram(dir), {"--size", "320x180", "--seconds", "1", "--out", video},
                 {FakeEncoderPath(dir, slow), "TOLVANE_CAPTURE_STUCK_AFTER=10"}, 180);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(FrameCount(video), 63);
}

// PATH is searched as a shell searches it: the first regular file that may be executed,
// whatever stands before it; one that cannot be started is reported with its reason.
TEST_F(CaptureTest, FFmpegIsFoundInPathAsAShellFindsIt) {
  struct TCase {
    const char* label;
    std::function<void(const std::string& path)> make;  // what stands first in PATH as ffmpeg
    int exitCode;
    std::string line;  // "<first>" stands for its path; "" for a video
  };
  const std::vector<TCase> cases = {
      {"a folder", [](const std::string& p) { mkdir(p.c_str(), 0755); }, 0, ""},
      {"a file that may not be executed", [](const std::string& p) { WriteFile(p, "#!/bin/sh\nexit 1\n"); }, 0, ""},
      {"a script whose interpreter is missing",
       [](const std::string& p) {
         WriteFile(p, "#!/nonexistent/sh -e\nexit 1\n");
         chmod(p.c_str(), 0755);
       },
       1, "cannot start ffmpeg (<first>): its interpreter /nonexistent/sh cannot be started: No such file or directory"},
      {"a file of no known format",
       [](const std::string& p) {
         WriteFile(p, std::string(64, '\x7f'));
         chmod(p.c_str(), 0755);
       },
       1, "cannot start ffmpeg (<first>): Exec format error"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = MakeTestDirectory("capture-path");
    const std::string first = dir + "/first";
    mkdir(first.c_str(), 0755);
    c.make(first + "/ffmpeg");
    const std::string video = dir + "/video.mp4";
    TProgramResult result =
        RunProgram(CaptureProgram(dir), {"--size", "64x36", "--seconds", "0.1", "--out", video},
                   {"PATH=" + first + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}, 60);
    EXPECT_EQ(result.ExitCode, c.exitCode) << result.Output;
    if (c.line.empty()) {
      EXPECT_EQ(FrameCount(video), 7);
      continue;
    }
    std::string line = c.line;
    line.replace(line.find("<first>"), 7, first + "/ffmpeg");
    EXPECT_EQ(FailureLines(result.Output), "tolvane-capture: " + line + "\n") << result.Output;
    EXPECT_FALSE(FileExists(video));
  }
}

// The capture draws the show of the program beside it, so that a copied tool works with
// a copied program; nothing it was built beside counts.
TEST_F(CaptureTest, TheCaptureDrawsTheProgramBesideIt) {
  struct TCase {
    const char* label;
    std::string program;  // copied beside the tool as "tolvane"; "" for none
    int exitCode;
    std::string line;  // in the output; "<dir>" stands for the tool's folder
  };
  const std::vector<TCase> cases = {
      {"a copy of the program", TOLVANE_PROGRAM, 0, "tolvane-capture: done: "},
      {"a program without the show", TOLVANE_UNBUNDLED_PROGRAM, 217,
       "[uBundle] ERROR: the asset bundle in <dir>/tolvane is missing\n"},
      {"no program", "", 1,
       "tolvane-capture: cannot read the program <dir>/tolvane (the capture draws the show of the program beside "
       "it): No such file or directory\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = MakeTestDirectory("capture-beside");
    const std::string tool = CaptureProgram(dir, false);
    if (!c.program.empty()) std::filesystem::copy_file(c.program, dir + "/tolvane");
    const std::string video = dir + "/video.mp4";
    TProgramResult result = RunProgram(tool, {"--size", "64x36", "--seconds", "0.1", "--out", video}, {}, 60);
    EXPECT_EQ(result.ExitCode, c.exitCode) << result.Output;
    // The tool names its folder as the system does, without links or "..".
    std::string line = c.line;
    if (line.find("<dir>") != std::string::npos)
      line.replace(line.find("<dir>"), 5, std::filesystem::canonical(dir).string());
    EXPECT_NE(result.Output.find(line), std::string::npos) << result.Output;
    EXPECT_EQ(FileExists(video), c.exitCode == 0);
  }
}

// The program is read whole before its show is loaded: one rewritten in place under the
// capture (a cp onto it) changes nothing, where a mapping of it ended the capture with
// SIGBUS.
TEST_F(CaptureTest, AProgramRewrittenInPlaceUnderTheCaptureChangesNothing) {
  const std::string dir = MakeTestDirectory("capture-rewritten");
  const std::string tool = CaptureProgram(dir, false);
  const std::string program = dir + "/tolvane";
  std::filesystem::copy_file(TOLVANE_PROGRAM, program);
  const std::string video = dir + "/video.mp4";
  TRunningProgram running = StartProgram(tool, {"--size", "320x180", "--seconds", "1", "--out", video});
  // The first resource: the rest are still to be read.
  ASSERT_TRUE(WaitForOutput(running, "found resource", 60)) << running.Output;
  // As cp writes onto a file: cut to nothing, then filled with the new content.
  WriteFile(program, ReadFile(TOLVANE_UNBUNDLED_PROGRAM));
  TProgramResult result = FinishProgram(running, 120);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(FrameCount(video), 63);
}

// Ctrl-C and its kin end the capture at once while it loads the show too, with 130 and
// no file: the loading does not go on to its end first.
TEST_F(CaptureTest, CtrlCWhileTheShowLoadsEndsTheCaptureAtOnce) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
  struct TCase {
    const char* label;
    int signal;
    bool serverStopped;  // the signal comes while the X server does not answer; else at the first resource
  };
  const std::vector<TCase> cases = {
      {"Ctrl-C at the first resource", SIGINT, false},
      {"SIGTERM at the first resource", SIGTERM, false},
      {"SIGHUP at the first resource", SIGHUP, false},
      {"Ctrl-C while the X server does not answer", SIGINT, true},
  };
  const std::size_t resources = RealResources().size();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    TPrivateXServer server;
    ASSERT_FALSE(server.Number.empty()) << server.Server.Output;
    const std::string dir = MakeTestDirectory("capture-loading");
    const std::string out = dir + "/out";
    mkdir(out.c_str(), 0755);
    if (c.serverStopped) kill(server.Server.Pid, SIGSTOP);
    TRunningProgram running = StartProgram(CaptureProgram(dir), {"--size", "320x180", "--out", out + "/video.mp4"},
                                           {"DISPLAY=:" + server.Number});
    if (c.serverStopped) {
      // The capture has taken its temporary name and waits for the server's answer.
      for (int i = 0; i < 600 && FolderEntries(out).empty(); ++i) usleep(50000);
      usleep(500000);
    } else {
      ASSERT_TRUE(WaitForOutput(running, "found resource", 60)) << running.Output;
    }
    kill(running.Pid, c.signal);
    // Long enough for a loaded machine, and shorter than loading the whole show on one;
    // with the server stopped the loading cannot end at all.
    TProgramResult result = FinishProgram(running, 5);
    kill(server.Server.Pid, SIGCONT);
    EXPECT_FALSE(result.TimedOut) << "still running 5 s after the signal";
    EXPECT_EQ(result.ExitCode, 130) << result.Output;
    EXPECT_NE(result.Output.find("tolvane-capture: interrupted; no video was written\n"), std::string::npos)
        << result.Output;
    EXPECT_LT(Count(result.Output, "found resource"), resources) << "it loaded every resource first";
    EXPECT_EQ(FolderEntries(out), std::vector<std::string>{});
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"out", "tolvane", "tolvane-capture"}))
        << "the engine's temporary files are gone";
  }
}

}  // namespace
