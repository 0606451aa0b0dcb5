// The whole program when its surroundings fail: a directory it cannot write, links at
// its temporary names, X servers that are missing, bare or dying, sound devices that
// are missing or go away, and bundles that lack or break what it needs.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "TestSupport.hpp"
#include "display/uGLX.hpp"
#include "engine/uBundle.hpp"

extern char** environ;

namespace {

using TResources = std::vector<std::pair<std::string, std::string>>;

const char* const FontFile = "quendel-epic-tolvane-temp-font.ttf";
const char* const SongFile = "quendel-epic-tolvane-temp-waveform.wav";

// A fresh directory by the path the program will report for itself.
std::string CanonicalTestDirectory(const std::string& label) {
  char* path = realpath(MakeTestDirectory(label).c_str(), nullptr);
  std::string canonical = path ? path : "";
  std::free(path);
  return canonical;
}

std::string RealResource(const std::string& name) {
  for (const auto& [resource, path] : RealResources())
    if (resource == name) return path;
  return "";
}

// The resources the scene draws, without those named in `without`; loading them takes
// a fraction of the whole bundle's time.
TResources SceneResources(const std::set<std::string>& without = {}) {
  TResources resources;
  for (const char* name : {"FONT", "SONG", "TEX_BACKGROUND", "TEX_SUN", "TEX_BOAT", "TEX_WATER"})
    if (!without.count(name)) resources.emplace_back(name, RealResource(name));
  return resources;
}

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : output) {
    if (c != '\n' && c != '\r') {
      line += c;
    } else if (!line.empty()) {
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string LastLine(const std::string& output) {
  std::vector<std::string> lines = Lines(output);
  return lines.empty() ? "" : lines.back();
}

std::string Tail(const std::string& output) {
  return output.substr(output.size() > 3000 ? output.size() - 3000 : 0);
}

std::size_t Count(const std::string& output, const std::string& text, std::size_t from = 0) {
  std::size_t count = 0;
  for (std::size_t at = output.find(text, from); at != std::string::npos; at = output.find(text, at + 1)) ++count;
  return count;
}

// Neither temporary file is left beside a program that ended normally.
void ExpectNoTemporaryFiles(const std::string& directory) {
  EXPECT_FALSE(FileExists(directory + "/" + FontFile));
  EXPECT_FALSE(FileExists(directory + "/" + SongFile));
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Collects the program's output for `seconds`.
void KeepReading(TRunningProgram& running, double seconds) {
  WaitForOutput(running, std::string(1, '\0') + "never printed", seconds);
}

// Shows how a run ended, for whoever reads the test's log.
void Report(const std::string& label, const TProgramResult& result) {
  std::vector<std::string> lines = Lines(result.Output);
  std::string last = lines.size() > 1 ? lines[lines.size() - 2] + "\n    " : "";
  last += lines.empty() ? "" : lines.back();
  std::printf("%s: exit code %d; it ended with\n    %s\n", label.c_str(), result.ExitCode, last.c_str());
}

std::string UnhandledLine(const std::string& message) { return "An unhandled error ended the program: " + message; }

// ---------------------------------------------------------------------------------
// Servers of a test's own, so that stopping them disturbs no other test.

pid_t Spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            int outputFd = -1, int extraFd = -1, int inputFd = -1) {
  auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env = environment;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& mine : environment) replaced |= name(mine) == name(*e);
    if (!replaced) env.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputFd >= 0) posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
  }
  // A descriptor that is already 3 would keep its close-on-exec flag through dup2.
  int extra = extraFd >= 0 ? fcntl(extraFd, F_DUPFD_CLOEXEC, 10) : -1;
  if (extra >= 0) posix_spawn_file_actions_adddup2(&actions, extra, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (extra >= 0) close(extra);
  return pid;
}

void StopProcess(pid_t& pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, signal);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// An Xvfb without a window manager, started with `extraArguments` too; its display
// name is Name.
class TPrivateXServer {
 public:
  explicit TPrivateXServer(const std::vector<std::string>& extraArguments = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    FLog = MakeTestDirectory("faults-xvfb") + "/xvfb.log";
    int log = open(FLog.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // As the commands start theirs (scripts/lib.sh): without -noreset the server resets
    // when its last client leaves, and turns away a client that connects meanwhile.
    std::vector<std::string> arguments = {"/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-screen", "0",
                                          "1920x1080x24", "-nolisten", "tcp"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    FPid = Spawn(arguments, {}, log, fds[1]);
    close(log);
    close(fds[1]);
    // The server writes the number and then a newline; closing before the newline
    // has arrived would end the server.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (FPid > 0 && number.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1)
      number += c;
    if (number.find('\n') != std::string::npos) Name = ":" + std::to_string(std::atoi(number.c_str()));
    close(fds[0]);
  }
  ~TPrivateXServer() { StopProcess(FPid); }
  TPrivateXServer(const TPrivateXServer&) = delete;
  TPrivateXServer& operator=(const TPrivateXServer&) = delete;

  void Kill() { StopProcess(FPid, SIGKILL); }
  // Why it did not start, for a test's failure.
  std::string Why() const { return "the test's Xvfb did not start; its log:\n" + ReadFile(FLog); }

  std::string Name;  // empty when the server did not start

 private:
  std::string FLog;
  pid_t FPid = -1;
};

// The windows shown on a display, with their sizes.
struct TShownWindow {
  Window Id;
  int Width;
  int Height;
};

std::vector<TShownWindow> ShownWindows(const std::string& name) {
  std::vector<TShownWindow> shown;
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return shown;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    // A window may be gone by the time it is asked about: that query fails
    // with BadWindow, which must not end the test, and it is skipped.
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
        shown.push_back({children[i], attributes.width, attributes.height});
    }
    XSetErrorHandler(previous);
    XFree(children);
  }
  XCloseDisplay(display);
  return shown;
}

std::vector<TShownWindow> WaitForShownWindows(const std::string& name) {
  for (int i = 0; i < 100; ++i) {
    std::vector<TShownWindow> shown = ShownWindows(name);
    if (!shown.empty()) return shown;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// Presses Escape (X keycode 9) in `window`.
void SendEscape(const std::string& name, Window window) {
  Display* display = XOpenDisplay(name.c_str());
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xkey.type = KeyPress;
  event.xkey.display = display;
  event.xkey.window = window;
  event.xkey.root = DefaultRootWindow(display);
  event.xkey.time = CurrentTime;
  event.xkey.same_screen = True;
  event.xkey.keycode = 9;
  XSendEvent(display, window, True, KeyPressMask, &event);
  XCloseDisplay(display);
}

// A PulseAudio server with a null sink in a runtime directory of its own; Environment
// points a client at it. It meets no session bus: on the caller's (a desktop's, or one
// that libdbus launched through the X display for an earlier server) its name would be
// taken and it would never become ready.
class TPrivateSoundServer {
 public:
  TPrivateSoundServer() {
    char directory[] = "/tmp/tolvane-faults-pulse.XXXXXX";
    if (!mkdtemp(directory)) return;
    FDirectory = directory;
    mkdir((FDirectory + "/xdg").c_str(), 0700);
    mkdir((FDirectory + "/config").c_str(), 0700);
    // A client that finds no server must not start one of its own.
    WriteFile(FDirectory + "/client.conf", "autospawn = no\n");
    Environment = {"XDG_RUNTIME_DIR=" + FDirectory + "/xdg", "PULSE_RUNTIME_PATH=" + FDirectory + "/xdg/pulse",
                   "PULSE_STATE_PATH=" + FDirectory + "/state", "PULSE_CONFIG_PATH=" + FDirectory + "/config",
                   "PULSE_CLIENTCONFIG=" + FDirectory + "/client.conf",
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/no-session-bus"};
    int log = open((FDirectory + "/pulse.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    FPid = Spawn({"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                  "--disallow-exit", "--load=module-null-sink sink_name=demo", "--load=module-native-protocol-unix"},
                 Environment, log);
    close(log);
    for (int i = 0; i < 50 && FPid > 0 && !Ready; ++i) {
      Ready = RunProgram("/usr/bin/pactl", {"info"}, Environment, 5).ExitCode == 0;
      if (!Ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~TPrivateSoundServer() {
    StopProcess(FPid);
    std::error_code error;
    if (!FDirectory.empty()) std::filesystem::remove_all(FDirectory, error);
  }
  TPrivateSoundServer(const TPrivateSoundServer&) = delete;
  TPrivateSoundServer& operator=(const TPrivateSoundServer&) = delete;

  void Stop() { StopProcess(FPid); }
  // Why it did not become ready, for a test's failure.
  std::string Why() const {
    return "the test's PulseAudio did not start; its log:\n" + ReadFile(FDirectory + "/pulse.log");
  }

  std::vector<std::string> Environment;
  bool Ready = false;

 private:
  std::string FDirectory;
  pid_t FPid = -1;
};

// ---------------------------------------------------------------------------------
// Whole runs that end with a line and a code before the window is shown. Each runs a
// program of its own in a folder of its own; nothing outside that folder may change,
// and no temporary file may be left in it.

// How a run ends: its code and last line, lines that come before it in this order, and
// texts that must not appear. "<dir>" stands for the program's folder.
struct TEnd {
  int exitCode;
  std::string lastLine;
  std::vector<std::string> before{};
  std::vector<std::string> absent{};
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void ExpectEnd(const std::string& label, const TEnd& end, const std::string& directory, const TProgramResult& result) {
  SCOPED_TRACE(label);
  Report(label, result);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, end.exitCode) << Tail(result.Output);
  EXPECT_EQ(LastLine(result.Output), Replace(end.lastLine, "<dir>", directory)) << Tail(result.Output);
  std::size_t at = 0;
  for (const std::string& line : end.before) {
    at = result.Output.find(Replace(line, "<dir>", directory), at);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line;
    if (at == std::string::npos) break;
  }
  for (const std::string& text : end.absent) EXPECT_EQ(result.Output.find(text), std::string::npos) << text;
}

// Every file and directory under `root` but outside `directory`, with its kind, mode,
// size, modification time and content.
std::map<std::string, std::string> Surroundings(const std::string& root, const std::string& directory) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    if (path == directory) it.disable_recursion_pending();
    if (path == directory || path.rfind(directory + "/", 0) == 0) continue;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) entry += " " + ReadFile(path);
    entries[path] = entry;
  }
  return entries;
}

// A program with the given resources in the folder `folder` names inside a fresh root
// ("<root>/program" by default), with what `prepare` puts there.
class TProgramFolder {
 public:
  TProgramFolder(const TResources& resources, std::string (*folder)(const std::string& root) = nullptr,
                 void (*prepare)(const std::string& directory) = nullptr)
      : Root(CanonicalTestDirectory("faults-end")), Directory(folder ? folder(Root) : Root + "/program") {
    std::filesystem::create_directories(Directory);
    Program = MakeProgramWithResources(Directory, resources);
    if (prepare) prepare(Directory);
    FSurroundings = Surroundings(Root, Directory);
  }

  // The run ended so, changed nothing outside the folder and left no temporary file.
  void ExpectEnd(const std::string& label, const TEnd& end, const TProgramResult& result) const {
    ::ExpectEnd(label, end, Directory, result);
    EXPECT_TRUE(Surroundings(Root, Directory) == FSurroundings)
        << label << ": a file outside the program's folder changed";
    ExpectNoTemporaryFiles(Directory);
  }
  // Runs a shell command in the folder.
  TProgramResult RunCommand(const std::string& command, const std::vector<std::string>& environment = {}) const {
    return RunProgram("/bin/bash", {"-c", "cd '" + Directory + "' && " + command}, environment, 120);
  }

  std::string Root, Directory, Program;

 private:
  std::map<std::string, std::string> FSurroundings;
};

const std::string FontLine =
    "[uFont] GenerateTextureAtlasBMP: Creating temporary font file: <dir>//" + std::string(FontFile) + "\n";
const std::string SongLine =
    "[uWAV] LoadFromResourceLazinessHack: Creating temporary song file: <dir>//" + std::string(SongFile) + "\n";
// Where a program with the font and the song but no pictures ends.
const std::string NoBackground = "[uTolvane] invalid GetTexture call: texture \"background\" not found!";

TResources Song() { return {{"SONG", RealResource("SONG")}}; }
TResources FontAndSong() { return {{"FONT", RealResource("FONT")}, {"SONG", RealResource("SONG")}}; }

// `resources` with the one named `name` taken from `path`.
TResources With(TResources resources, const std::string& name, const std::string& path) {
  for (auto& resource : resources)
    if (resource.first == name) resource.second = path;
  return resources;
}

// A file with the first `length` bytes of `source`.
std::string Truncated(const std::string& directory, const std::string& name, const std::string& source,
                      std::size_t length) {
  std::string path = directory + "/" + name;
  WriteFile(path, ReadFile(source).substr(0, length));
  return path;
}

// A picture wider than any GL takes.
std::string WidePicture(const std::string& directory) {
  std::string bmp = "BM";
  PutU32(bmp, 70 + 20000 * 4);
  PutU32(bmp, 0);
  PutU32(bmp, 70);
  PutU32(bmp, 56);
  PutU32(bmp, 20000);
  PutU32(bmp, 1);
  PutU16(bmp, 1);
  PutU16(bmp, 32);
  bmp.resize(70, '\0');
  bmp += std::string(20000 * 4, '\x7f');
  WriteFile(directory + "/wide.bmp", bmp);
  return directory + "/wide.bmp";
}
// The largest texture side of this GL, which the refusal names.
std::string LargestTextureSide() {
  testing::internal::CaptureStdout();
  TTolvaneDisplay display;
  GLint side = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
  testing::internal::GetCapturedStdout();
  return std::to_string(side);
}

TEST(Faults, MissingOrBrokenResourcesEndWithTheirLineAndCode) {
  REQUIRE_SERVER("DISPLAY");
  const std::string fixtures = MakeTestDirectory("faults-fixtures");
  const std::string brokenHeader = fixtures + "/broken-header.bmp";
  WriteFile(brokenHeader, "BM" + std::string(18, '\x01'));
  const std::string shortSun = Truncated(fixtures, "short-sun.bmp", RealResource("TEX_SUN"), 1000);
  const std::string shortSong = Truncated(fixtures, "short-song.wav", RealResource("SONG"), 1000);
  const TResources small = SceneResources({"FONT"});
  struct TResourceCase {
    const char* label;
    TResources resources;
    TEnd end;
  };
  const std::vector<TResourceCase> cases = {
      {"no SONG",
       {{"TEX_BACKGROUND", RealResource("TEX_BACKGROUND")}, {"TEX_SUN", RealResource("TEX_SUN")}},
       {217,
        "no song loaded (uTolvane, line 146)",
        {"[uTolvane] INFO: found resource \"TEX_BACKGROUND\"\n", "[uTolvane] registered texture: background\n",
         "[uTolvane] INFO: found resource \"TEX_SUN\"\n", "[uTolvane] registered texture: sun\n"},
        {"Mapped Window"}}},
      {"no TEX_SUN",
       SceneResources({"FONT", "TEX_SUN"}),
       {123,
        "[uTolvane] invalid GetTexture call: texture \"sun\" not found!",
        {"[uTolvane] registered texture: water\n"},
        {"Mapped Window"}}},
      {"a BMP header cut short",
       With(small, "TEX_SUN", brokenHeader),
       {1,
        "LoadTexture: ERROR: BMP Header Length mismatch! expected 16 bytes, got 6",
        {"[uTolvane] INFO: found resource \"TEX_SUN\"\n"},
        {"Mapped Window", "[uBMP] LoadTexture: IMG dimensions 512x512"}}},
      {"BMP pixel data cut short",
       With(small, "TEX_SUN", shortSun),
       {217,
        UnhandledLine("Stream read error"),
        {"[uTolvane] INFO: found resource \"TEX_SUN\"\n", "[uBMP] LoadTexture: IMG dimensions 512x512\n",
         "[uBMP] LoadTexture: Bits per Pixel 32\n"},
        {"Mapped Window", "registered texture: sun"}}},
      {"a WAV cut short",
       With(small, "SONG", shortSong),
       {217, "file too short (data) (uWAV, line 194)", {SongLine}, {"[uALSA]"}}},
      {"a picture wider than GL allows",
       With(small, "TEX_SUN", WidePicture(fixtures)),
       {1,
        "[uBMP] LoadTexture: ERROR: picture 20000x1 is larger than GL_MAX_TEXTURE_SIZE " + LargestTextureSide(),
        {"[uBMP] LoadTexture: IMG dimensions 20000x1\n", "[uBMP] LoadTexture: Bits per Pixel 32\n"},
        {"Mapped Window", "registered texture: sun"}}},
  };
  for (const TResourceCase& c : cases) {
    TProgramFolder folder(c.resources);
    folder.ExpectEnd(c.label, c.end, RunProgram(folder.Program, {"--device", "null"}, {}, 120));
  }
}

// Bytes of a program's bundle changed after it was written: each ends with the line
// that names the damaged resource (or the bundle, for its table) and 217 before the
// window is shown, whatever the change would have made of the resource.
TEST(Faults, ADamagedBundleEndsWithTheLineThatNamesTheDamage) {
  REQUIRE_SERVER("DISPLAY");
  const std::string fixtures = MakeTestDirectory("faults-damage");
  // A picture stored as one frame that claims 50,000,000,000 bytes, as the table does.
  const std::string claimed = fixtures + "/claimed.zst";
  WriteFile(claimed, RunLengthFrame(50000000000ull));
  // Changes the bytes of the resource `name` as it lies in the file.
  using TChange = std::function<void(std::string& file, const TBundleEntry& entry)>;
  auto inSong = [](std::size_t at, std::string bytes) -> TChange {
    return [at, bytes](std::string& file, const TBundleEntry& entry) { file.replace(entry.Stored + at, bytes.size(), bytes); };
  };
  auto u32 = [](std::uint32_t v) {
    std::string bytes;
    PutU32(bytes, v);
    return bytes;
  };
  const TEnd damagedSong = {217,
                            UnhandledLine("[uBundle] ERROR: the resource SONG in <dir>/tolvane is damaged (wrong checksum)"),
                            {"[uGLX] INFO: GL(X) setup done\n"},
                            {"found resource \"SONG\"", "[uWAV]", "[uALSA]"}};
  struct TDamageCase {
    const char* label;
    TResources resources;
    std::string name;
    TChange change;
    TEnd end;
  };
  const std::vector<TDamageCase> cases = {
      // The song, stored as it is: each of these started the show or ended in the sound
      // device's set-up.
      {"samples of the song flipped", Song(), "SONG",
       [](std::string& file, const TBundleEntry& entry) {
         for (std::size_t at = 1000; at < 1016; ++at) file[entry.Stored + at] = char(~file[entry.Stored + at]);
       },
       damagedSong},
      {"the song's bits per sample zero", Song(), "SONG", inSong(34, std::string(2, '\0')), damagedSong},
      {"the song's sample rate zero", Song(), "SONG", inSong(24, u32(0)), damagedSong},
      {"the song's data chunk 3 bytes long", Song(), "SONG", inSong(40, u32(3)), damagedSong},
      {"the song's RIFF size 0xFFFFFFF0", Song(), "SONG", inSong(4, u32(0xFFFFFFF0u)), damagedSong},
      {"the song's channels zero", Song(), "SONG", inSong(22, std::string(2, '\0')), damagedSong},
      // Stored as it is, then marked as a frame of the size it claims.
      {"a size of 50,000,000,000 bytes agreed by frame and table", {{"SONG", RealResource("SONG")}, {"TEX_SUN", claimed}}, "TEX_SUN",
       [](std::string& file, const TBundleEntry& entry) {
         PatchU32(file, entry.Entry + EntryStorageAt, 1);
         std::string size;
         PutU64(size, 50000000000ull);
         file.replace(entry.Entry + EntrySizeAt, 8, size);
       },
       {217,
        UnhandledLine("[uBundle] ERROR: the resource TEX_SUN in <dir>/tolvane is damaged (a size no resource can have)"),
        {"[uALSA] INFO: ALSA setup done\n"},
        {"out of memory", "found resource \"TEX_SUN\""}}},
      // The second SONG would be taken for the first, or the first for it.
      {"two resources of one name", {{"SONG", RealResource("SONG")}, {"SONH", RealResource("SONG")}}, "SONH",
       [](std::string& file, const TBundleEntry& entry) { file[entry.Entry + EntryNameAt + 3] = 'G'; },
       {217,
        UnhandledLine("[uBundle] ERROR: the asset bundle in <dir>/tolvane is damaged (duplicate name SONG)"),
        {"[uGLX] INFO: GL(X) setup done\n"},
        {"found resource"}}},
  };
  for (const TDamageCase& c : cases) {
    TProgramFolder folder(c.resources);
    std::string file = ReadFile(folder.Program);
    const TBundleEntry entry = FindBundleEntry(file, c.name);
    ASSERT_NE(entry.Entry, 0u) << c.label;
    c.change(file, entry);
    WriteFile(folder.Program, file);
    folder.ExpectEnd(c.label, c.end, RunProgram(folder.Program, {"--device", "null"}, {}, 120));
  }
}

TEST(Faults, ASoundDeviceThatCannotBeOpenedEndsWith110) {
  REQUIRE_SERVER("DISPLAY");
  const std::string cut(255, 'd');
  struct TDeviceCase {
    const char* label;
    std::string device;
    TEnd end;
  };
  const std::vector<TDeviceCase> cases = {
      {"an ALSA device that does not exist",
       "tolvane-no-such-device",
       {110,
        "[uALSA] ERROR: can't open PCM Device \"tolvane-no-such-device\": No such file or directory",
        {"[uALSA] using audio device: tolvane-no-such-device; samplerate: 44100; channels: 1; "
         "format: SND_PCM_FORMAT_S16_LE\n"},
        {"ALSA setup done"}}},
      {"a 300-byte --device, cut to 255 bytes",
       cut + std::string(45, 'X'),
       {110,
        "[uALSA] ERROR: can't open PCM Device \"" + cut + "\": No such file or directory",
        {"[uALSA] using audio device: " + cut + "; samplerate: 44100; channels: 1; format: SND_PCM_FORMAT_S16_LE\n"},
        {"dX"}}},
  };
  for (const TDeviceCase& c : cases) {
    TProgramFolder folder(Song());
    folder.ExpectEnd(c.label, c.end, RunProgram(folder.Program, {"--device", c.device}, {}, 120));
  }
}

// ---------------------------------------------------------------------------------
// The temporary files beside the program, whatever stands at their names or around them.

// Placed so that the song's temporary path, cut to 255 bytes, would be "<P>/notes.txt".
std::string NotesPresentationFolder(const std::string& root) {
  return root + "/" + std::string(245 - root.size() - 1, 'p') + "/notes.txt-presentation";
}
// A folder of 253 and 255 bytes: the cut path would be the folder itself, "<dir>//".
std::string Folder253(const std::string& root) { return root + "/" + std::string(253 - root.size() - 1, 'f'); }
std::string Folder255(const std::string& root) { return root + "/" + std::string(255 - root.size() - 1, 'f'); }
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

void WriteNotes(const std::string& directory) { WriteFile(Parent(directory) + "/notes.txt", "the user's notes"); }

// The user's file beside the folder, and a link to it at a temporary name.
void LinkAt(const std::string& directory, const char* name, bool hard) {
  const std::string keep = Parent(directory) + "/keep.txt";
  WriteFile(keep, "the user's own file");
  chmod(keep.c_str(), 0644);
  const std::string at = directory + "/" + name;
  ASSERT_EQ(hard ? link(keep.c_str(), at.c_str()) : symlink(keep.c_str(), at.c_str()), 0);
}
void HardLinkAtFontName(const std::string& directory) { LinkAt(directory, FontFile, true); }
void HardLinkAtSongName(const std::string& directory) { LinkAt(directory, SongFile, true); }
void SymbolicLinkAtFontName(const std::string& directory) { LinkAt(directory, FontFile, false); }
void SymbolicLinkAtSongName(const std::string& directory) { LinkAt(directory, SongFile, false); }

// Every run loads what it has and ends for want of the background picture, having
// changed nothing outside its folder.
TEST(Faults, TheTemporaryFilesTouchNothingButTheirOwnNames) {
  REQUIRE_SERVER("DISPLAY");
  struct TFolderCase {
    const char* label;
    TResources resources;
    std::string (*folder)(const std::string& root);
    void (*prepare)(const std::string& directory);
    std::vector<std::string> before;
  };
  const std::vector<TFolderCase> cases = {
      {"a folder whose song path, cut to 255 bytes, would be <P>/notes.txt", Song(), NotesPresentationFolder,
       WriteNotes, {SongLine}},
      {"a folder of 253 bytes", Song(), Folder253, nullptr, {SongLine}},
      {"a folder of 255 bytes", Song(), Folder255, nullptr, {SongLine}},
      {"a hard link at the font's temporary name", FontAndSong(), nullptr, HardLinkAtFontName, {FontLine, SongLine}},
      {"a hard link at the song's temporary name", FontAndSong(), nullptr, HardLinkAtSongName, {FontLine, SongLine}},
      {"a symbolic link at the font's temporary name", FontAndSong(), nullptr, SymbolicLinkAtFontName,
       {FontLine, SongLine}},
      {"a symbolic link at the song's temporary name", FontAndSong(), nullptr, SymbolicLinkAtSongName,
       {FontLine, SongLine}},
  };
  for (const TFolderCase& c : cases) {
    TProgramFolder folder(c.resources, c.folder, c.prepare);
    folder.ExpectEnd(c.label, {123, NoBackground, c.before},
                     RunProgram(folder.Program, {"--device", "null"}, {}, 120));
  }
}

// A pipe that takes nothing more: a program writing into it waits in its first write.
struct TFullPipe {
  TFullPipe() {
    if (pipe2(Fds, O_CLOEXEC) != 0) return;
    fcntl(Fds[1], F_SETFL, O_NONBLOCK);
    const std::string page(4096, '.');
    while (write(Fds[1], page.data(), page.size()) > 0) Filler += page.size();
    while (write(Fds[1], page.data(), 1) > 0) ++Filler;
    fcntl(Fds[1], F_SETFL, 0);
  }
  ~TFullPipe() {
    for (int fd : Fds)
      if (fd >= 0) close(fd);
  }
  TFullPipe(const TFullPipe&) = delete;
  TFullPipe& operator=(const TFullPipe&) = delete;

  // Everything written after the filler, once every writer has closed its end.
  std::string ReadAfterFiller() {
    close(Fds[1]);
    Fds[1] = -1;
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = read(Fds[0], buffer, sizeof(buffer))) > 0;) all.append(buffer, std::size_t(n));
    return all.substr(std::min(Filler, all.size()));
  }

  int Fds[2] = {-1, -1};
  std::size_t Filler = 0;
};

// A new build renamed over the program while it writes its banner, before it opens its
// bundle: it reads the bundle of the file it runs from, and its temporary files go
// into the folder its path names.
TEST(Faults, AProgramReplacedByARenameWhileItStartsReadsItsOwnBundle) {
  REQUIRE_SERVER("DISPLAY");
  TProgramFolder folder(Song());
  const std::string newBuild = folder.Directory + "/tolvane.new";
  WriteFile(newBuild, ReadFile(TOLVANE_UNBUNDLED_PROGRAM));
  TFullPipe output;
  ASSERT_GE(output.Fds[1], 0);
  pid_t pid = Spawn({folder.Program, "--device", "null"}, {}, output.Fds[1]);
  ASSERT_GT(pid, 0);
  // The program runs from its file now, and waits in its first line.
  ASSERT_EQ(rename(newBuild.c_str(), folder.Program.c_str()), 0);
  TProgramResult result;
  result.Output = output.ReadAfterFiller();
  int status = 0;
  waitpid(pid, &status, 0);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  folder.ExpectEnd("renamed over while starting", {123, NoBackground, {SongLine}, {"asset bundle"}}, result);
}

// ---------------------------------------------------------------------------------
// What the shell leaves the program: closed descriptors, a reader that goes away, other
// copies beside it, limits of file size and open files.

TEST(Faults, WhatTheShellLeavesTheProgramEndsAsTheReadmeSays) {
  REQUIRE_SERVER("DISPLAY");
  struct TCommandCase {
    const char* label;
    TResources resources;
    std::string command;  // run in the program's folder
    TEnd end;
  };
  const std::vector<TCommandCase> cases = {
      {"standard output closed", Song(), "./tolvane --device null >&-", {123, ""}},
      {"standard input, output and error closed", Song(), "./tolvane --device null <&- >&- 2>&-", {123, ""}},
      {"output into a pipe closed after 19 lines",
       FontAndSong(),
       "set -o pipefail; ./tolvane --device null | head -n 19",
       {128 + SIGPIPE, FontLine.substr(0, FontLine.size() - 1)}},
      {"four copies started together in one folder",
       Song(),
       "for i in 1 2 3 4; do ./tolvane --device null >/dev/null & copies+=($!); done; "
       "for copy in ${copies[@]}; do wait $copy; echo \"exit $?\"; done",
       {0, "exit 123", {"exit 123\n", "exit 123\n", "exit 123\n", "exit 123\n"}}},
      // The kernel's SIGXFSZ would end it without a word.
      {"files of at most 100 KiB (ulimit -f 100)",
       Song(),
       "ulimit -f 100; ./tolvane --device null",
       {217,
        UnhandledLine("Stream write error"),
        {SongLine, "[uFiles] ERROR: cannot write <dir>//" + std::string(SongFile) + ": File too large\n"},
        {"[uALSA]"}}},
      {"four open files (ulimit -n 4): none left for GL",
       Song(),
       "ulimit -n 4; ./tolvane --device null",
       {217,
        "glx window setup, xvis_info is nil (uGLX, line 86)",
        {"[uGLX] ERROR: too few files may be open for GL: the process may have only 4 files open at once "
         "(ulimit -n), and 4 are open\n"}}},
  };
  for (const TCommandCase& c : cases) {
    TProgramFolder folder(c.resources);
    std::printf("%s: %s\n", c.label, c.command.c_str());
    folder.ExpectEnd(c.label, c.end, folder.RunCommand(c.command));
  }
}

// The sound server's client needs more files than ALSA's "null" device, and ALSA names
// another reason for the failure each time.
TEST(Faults, TooFewOpenFilesForTheSoundDeviceSayWhyBeforeALSAsLine) {
  REQUIRE_SERVER("DISPLAY");
  REQUIRE_SERVER("TOLVANE_SOUND_SERVER");
  if (BuiltWithSanitizers())
    GTEST_SKIP() << "the undefined-behaviour sanitizer checks objects through a pipe of its own, which these "
                    "limits deny it: it then reports every object as invalid";
  for (int limit : {6, 8, 10}) {
    const std::string label = "ulimit -n " + std::to_string(limit);
    SCOPED_TRACE(label);
    TProgramFolder folder(Song());
    const TProgramResult result = folder.RunCommand(label + "; ./tolvane --device default");
    Report(label, result);
    EXPECT_EQ(result.ExitCode, 110) << Tail(result.Output);
    EXPECT_EQ(LastLine(result.Output).rfind("[uALSA] ERROR: can't open PCM Device \"default\": ", 0), 0u)
        << Tail(result.Output);
    EXPECT_NE(result.Output.find("[uALSA] ERROR: too few files may be open for the sound device: the process may "
                                 "have only " + std::to_string(limit) + " files open at once (ulimit -n), and "),
              std::string::npos)
        << Tail(result.Output);
  }
}

// Ctrl-C or SIGTERM while the font is rendered: the process ends by the signal, after
// its temporary file is gone.
TEST(Faults, ASignalWhileTheFontIsRenderedEndsTheRunWithNothingLeft) {
  REQUIRE_SERVER("DISPLAY");
  const std::string colours = "[uFont] GenerateGLColorTable: Generated 256 colors";
  for (int signal : {SIGINT, SIGTERM}) {
    const std::string label = strsignal(signal);
    TProgramFolder folder(FontAndSong());
    TRunningProgram running = StartProgram(folder.Program, {"--device", "null"});
    if (WaitForOutput(running, colours + "\n", 60)) kill(running.Pid, signal);
    folder.ExpectEnd(label, {128 + signal, colours, {FontLine}}, FinishProgram(running, 60));
  }
}

// The program as it is shipped, its resources compressed: while the font's and the
// song's temporary files are made, a thread decompresses the pictures beside the main one.
std::string CompressedSceneProgram(const std::string& directory) {
  const std::string path = directory + "/tolvane";
  WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, path, SceneResources(), 1);
  return path;
}

// A signal sent to the process the moment the font's temporary file appears (Ctrl-C, a
// terminal closed, a user's signal) ends it only once the name is gone, whichever
// thread the kernel gives it to.
TEST(Faults, ASignalTheMomentATemporaryFileAppearsLeavesNothingBehind) {
  REQUIRE_SERVER("DISPLAY");
  const std::string directory = CanonicalTestDirectory("faults-signal-race");
  const std::string program = CompressedSceneProgram(directory);
  for (int signal : {SIGINT, SIGHUP, SIGUSR1}) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::string label = std::string(strsignal(signal)) + ", attempt " + std::to_string(attempt);
      SCOPED_TRACE(label);
      TCreationWatch watch(directory);
      TRunningProgram running = StartProgram(program, {"--device", "null"});
      const bool created = !watch.Wait({FontFile}, 60).empty();
      if (created) kill(running.Pid, signal);
      TProgramResult result = FinishProgram(running, 30);
      ASSERT_TRUE(created) << Tail(result.Output);
      EXPECT_EQ(result.ExitCode, 128 + signal) << Tail(result.Output);
      EXPECT_EQ(FilesIn(directory), std::vector<std::string>{program}) << "nothing left behind";
      // The next attempt starts clean even when this one failed.
      for (const char* file : {FontFile, SongFile}) unlink((directory + "/" + file).c_str());
    }
  }
}

// While a temporary file has a name, the main thread holds back the signals that would
// end the process, and every other thread (the bundle's reading ahead, GL's workers)
// blocks at least those: a signal sent to the process waits for the name to go. The
// program is stopped the moment a file appears, until one is caught with its name.
TEST(Faults, EveryThreadBlocksTheSignalsHeldBackWhileATemporaryFileHasAName) {
  REQUIRE_SERVER("DISPLAY");
  const std::string directory = CanonicalTestDirectory("faults-signal-masks");
  const std::string program = CompressedSceneProgram(directory);
  std::vector<TThreadSignals> threads;
  std::string caught;
  pid_t main = -1;
  for (int attempt = 0; attempt < 30 && caught.empty(); ++attempt) {
    TCreationWatch watch(directory);
    TRunningProgram running = StartProgram(program, {"--device", "null"});
    const std::string name = watch.Wait({FontFile, SongFile}, 60);
    if (!name.empty()) {
      kill(running.Pid, SIGSTOP);
      if (FileExists(directory + "/" + name)) {
        threads = BlockedSignalsOfThreads(running.Pid);
        caught = name;
        main = running.Pid;
      }
    }
    kill(-running.Pid, SIGKILL);
    FinishProgram(running, 10);
    for (const char* file : {FontFile, SongFile}) unlink((directory + "/" + file).c_str());
  }
  ASSERT_FALSE(caught.empty()) << "never stopped while a temporary file had a name";
  std::printf("stopped while %s had a name, with %zu threads\n", caught.c_str(), threads.size());
  std::uint64_t heldBack = 0;
  for (const TThreadSignals& thread : threads)
    if (thread.Id == main) heldBack = thread.Blocked;
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGALRM})
    EXPECT_TRUE(heldBack >> (signal - 1) & 1) << strsignal(signal) << " is held back on the main thread";
  EXPECT_GT(threads.size(), 1u) << "the thread that reads ahead runs meanwhile";
  for (const TThreadSignals& thread : threads)
    EXPECT_EQ(thread.Blocked & heldBack, heldBack) << "thread " << thread.Id << " (" << thread.Name
                                                   << ") takes signals: blocked " << std::hex << thread.Blocked
                                                   << ", held back " << heldBack;
}

// ---------------------------------------------------------------------------------
// Too little memory: each limit is found once, from what the program has mapped at the
// step that is to fail.

// What makes the address space a run takes repeatable: one malloc arena, and an ALSA
// that knows only its "null" device. The usual configuration asks the sound server
// whether it runs, and its client maps a pool of 64 MiB for that, or does not where the
// limit leaves no room: the runs would differ by that much.
std::vector<std::string> RepeatableMemory() {
  // A folder of each test's own: a test's folder goes when it passes.
  const std::string alsa = MakeTestDirectory("faults-alsa") + "/null-only.conf";
  WriteFile(alsa, "pcm.null {\n  type null\n}\n");
  return {"MALLOC_ARENA_MAX=1", "ALSA_CONFIG_PATH=" + alsa};
}

// The line "Name: N kB" of /proc/<pid>/status, in bytes.
std::size_t StatusBytes(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return std::size_t(std::stoull(line.substr(name.size() + 1))) * 1024;
  return 0;
}

// The address space of a program with the font while it renders the glyphs: the 256 MiB
// of the atlas's pixels are there, its texture is not yet.
std::size_t WhileRenderingTheFont(const std::string& program) {
  TRunningProgram running = StartProgram(program, {"--device", "null"}, RepeatableMemory());
  std::size_t size = 0;
  if (WaitForOutput(running, "[uFont] GenerateGLColorTable: Generated 256 colors\n", 60))
    size = StatusBytes(running.Pid, "VmSize");
  kill(-running.Pid, SIGKILL);
  FinishProgram(running, 10);
  return size;
}

// The program's address space when it writes `line`, after which comes the step that
// is to fail: its output goes into a pipe of one page that holds, besides filler, just
// the output before that line, so that it waits in that write. The length of that
// output comes from a first run.
std::size_t SizeAt(const std::string& program, const std::string& line) {
  TRunningProgram first = StartProgram(program, {"--device", "null"}, RepeatableMemory());
  const bool reached = WaitForOutput(first, line, 60);
  kill(-first.Pid, SIGKILL);
  const std::size_t length = FinishProgram(first, 10).Output.find(line);
  if (!reached || length == std::string::npos) return 0;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  const int page = fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string filler(page > 0 && length < std::size_t(page) ? std::size_t(page) - length : 0, '.');
  std::size_t size = 0;
  if (!filler.empty() && write(fds[1], filler.data(), filler.size()) == ssize_t(filler.size())) {
    pid_t pid = Spawn({program, "--device", "null"}, RepeatableMemory(), fds[1]);
    // Waiting in that write: the pipe is full, and the process sleeps in write(1, ...).
    for (int i = 0; i < 600 && pid > 0 && size == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string call = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
      int available = 0;
      if (call.rfind("1 0x1 ", 0) == 0 && ioctl(fds[0], FIONREAD, &available) == 0 && available == page)
        size = StatusBytes(pid, "VmSize");
    }
    StopProcess(pid, SIGKILL);
  }
  close(fds[0]);
  close(fds[1]);
  return size;
}

TEST(Faults, TooLittleMemoryEndsWithTheLineOfTheStepThatFailed) {
  REQUIRE_SERVER("DISPLAY");
  if (!AddressSpaceCanBeLimited())
    GTEST_SKIP() << "the program is built with a sanitizer, which reserves far more address space than any "
                    "limit here leaves it";
  const std::string measured = CanonicalTestDirectory("faults-memory");
  const std::size_t rendering = WhileRenderingTheFont(MakeProgramWithResources(measured, FontAndSong()));
  const std::size_t shown =
      SizeAt(MakeProgramWithResources(measured, SceneResources({"FONT"})), "[uGLX] INFO: Mapped Window\n");
  ASSERT_GT(rendering, 0u);
  ASSERT_GT(shown, 0u);
  struct TMemoryCase {
    const char* label;
    TResources resources;
    std::size_t limit;
    TEnd end;
  };
  const std::vector<TMemoryCase> cases = {
      {"no memory for the atlas's pixels",
       FontAndSong(),
       rendering - (128 << 20),
       {217,
        UnhandledLine("std::bad_alloc"),
        {FontLine, "[uFont] GenerateTextureAtlasBMP: Atlas-Texture dimensions: 8192x8192\n",
         "[uEntry] ERROR: out of memory: the process may use only " + std::to_string((rendering - (128 << 20)) >> 20) +
             " MiB of address space (ulimit -v)\n"}}},
      {"no memory for the atlas's texture",
       FontAndSong(),
       rendering + (128 << 20),
       {200,
        "[uFont] GenerateTextureAtlasBMP: uploading the atlas: GL ERROR: out of memory",
        {"[uFont] GenerateTextureAtlasBMP: Creating GL Texture\n"}}},
      // Enough to show the window (what it had then, and 2 MiB for what differs between
      // runs by a few pages), but not for the 4 MiB stack of the playback thread that
      // comes next.
      {"no memory for the playback thread's stack",
       SceneResources({"FONT"}),
       shown + (2 << 20),
       {217,
        "[uALSA] ERROR: can't start the playback thread: Resource temporarily unavailable",
        {"[uGLX] INFO: window visible, gl shit done, ready to go\n"}}},
      // Less than Mesa's software renderer maps for its context: it would crash in
      // glXCreateContext (139) instead of failing, so the program does not start it.
      {"too little for GL's software renderer",
       FontAndSong(),
       std::size_t(250) << 20,
       {217,
        "[uEntry] ERROR: out of memory: the process may use only 250 MiB of address space (ulimit -v)",
        {"hint: --device <alsa device>\n"},
        {"[uGLX]"}}},
  };
  for (const TMemoryCase& c : cases) {
    TProgramFolder folder(c.resources);
    const std::string command = "prlimit --as=" + std::to_string(c.limit) + " ./tolvane --device null";
    std::printf("%s: %s\n", c.label, command.c_str());
    folder.ExpectEnd(c.label, c.end, folder.RunCommand(command, RepeatableMemory()));
  }
}

TEST(Faults, AProgramWithoutABundleEndsWith217BeforeAnyResource) {
  REQUIRE_SERVER("DISPLAY");
  TProgramResult result = RunProgram(TOLVANE_UNBUNDLED_PROGRAM, {"--device", "null"}, {}, 60);
  Report("no bundle", result);
  EXPECT_EQ(result.ExitCode, 217) << result.Output;
  EXPECT_EQ(LastLine(result.Output), UnhandledLine("[uBundle] ERROR: the asset bundle in " +
                                                   std::string(TOLVANE_UNBUNDLED_PROGRAM) + " is missing"));
  EXPECT_NE(result.Output.find("[uGLX] INFO: GL(X) setup done\n"), std::string::npos);
  EXPECT_EQ(result.Output.find("found resource"), std::string::npos) << result.Output;
}

// ---------------------------------------------------------------------------------
// A folder the program cannot write into.

// A file system of its own at `path`, a tmpfs of `bytes`, which can be made read-only
// once the program is in it: permission bits do not stop root, a read-only mount does,
// and a small one fills up.
class TOwnFileSystem {
 public:
  TOwnFileSystem(const std::string& path, std::size_t bytes) : Path(path) {
    const std::string options = "size=" + std::to_string((bytes + 4095) / 4096 * 4) + "k,mode=0755";
    if (mount("tolvane-test", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      Problem = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    FMounted = true;
  }
  ~TOwnFileSystem() {
    if (FMounted) umount2(Path.c_str(), MNT_DETACH);
  }
  TOwnFileSystem(const TOwnFileSystem&) = delete;
  TOwnFileSystem& operator=(const TOwnFileSystem&) = delete;

  bool MakeReadOnly() {
    if (mount(nullptr, Path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
    Problem = std::string("cannot remount the tmpfs read-only: ") + std::strerror(errno);
    return false;
  }

  std::string Path;
  std::string Problem;

 private:
  bool FMounted = false;
};

TEST(Faults, AProgramDirectoryWithoutRoomEndsWith217) {
  REQUIRE_SERVER("DISPLAY");
  const TEnd end = {217,
                    UnhandledLine("Stream write error"),
                    {FontLine, "[uFiles] ERROR: cannot write <dir>//" + std::string(FontFile) + ": No space left on device\n"},
                    {"SONG"}};
  // Room for the program and 64 KiB.
  const std::string sized = MakeProgramWithResources(MakeTestDirectory("faults-sized"), FontAndSong());
  TOwnFileSystem directory(CanonicalTestDirectory("faults-full"), std::filesystem::file_size(sized) + (64 << 10));
  if (!directory.Problem.empty()) GTEST_SKIP() << directory.Problem;
  const std::string program = MakeProgramWithResources(directory.Path, FontAndSong());
  ExpectEnd("full", end, directory.Path, RunProgram(program, {"--device", "null"}, {}, 120));
  ExpectNoTemporaryFiles(directory.Path);
}

// An installed program's folder is not the user's to write: the temporary files go into
// a fresh private folder under the user's runtime folder, else the temporary folder,
// which is gone again with them. Two copies at once each take a folder of their own.
TEST(Faults, AReadOnlyProgramDirectorySendsTheTemporaryFilesToAPrivateFolder) {
  REQUIRE_SERVER("DISPLAY");
  struct TReadOnlyCase {
    const char* label;
    bool runtime;    // XDG_RUNTIME_DIR names a folder of the test's, else it is empty
    bool temporary;  // TMPDIR names a folder of the test's, else the read-only folder itself
    int copies;
    const char* expected;  // which of the two folders takes the files
  };
  const std::vector<TReadOnlyCase> cases = {
      {"the runtime folder", true, false, 1, "runtime"},
      {"no runtime folder: the temporary folder", false, true, 1, "temporary"},
      {"both named: the runtime folder", true, true, 1, "runtime"},
      {"two copies at once", true, false, 2, "runtime"},
  };
  const std::string readOnlyReason = "cannot write beside the program (Read-only file system): writing ";
  for (const TReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.label);
    TOwnFileSystem directory(CanonicalTestDirectory("faults-read-only"), 64 << 20);
    if (!directory.Problem.empty()) GTEST_SKIP() << directory.Problem;
    MakeProgramWithResources(directory.Path, FontAndSong());
    if (!directory.MakeReadOnly()) GTEST_SKIP() << directory.Problem;
    const std::map<std::string, std::string> folders = {{"runtime", CanonicalTestDirectory("faults-runtime")},
                                                        {"temporary", CanonicalTestDirectory("faults-tmpdir")}};
    const std::string runtime = c.runtime ? folders.at("runtime") : "";
    const std::string temporary = c.temporary ? folders.at("temporary") : directory.Path;
    std::string command = "for i in $(seq " + std::to_string(c.copies) +
                          "); do ./tolvane --device null > out.$i & copies+=($!); done; "
                          "for copy in ${copies[@]}; do wait $copy; echo \"exit $?\"; done";
    // The outputs go beside the test's folders: the program's own is read-only.
    command = "cd '" + folders.at("temporary") + "' && PATH='" + directory.Path + "':$PATH && " +
              Replace(command, "./tolvane", "tolvane");
    TProgramResult result = RunProgram("/bin/bash", {"-c", command},
                                       {"XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + temporary}, 120);
    Report(c.label, result);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(Count(result.Output, "exit 123\n"), std::size_t(c.copies)) << result.Output;
    const std::string into = folders.at(c.expected) + "/tolvane-";
    for (int i = 1; i <= c.copies; ++i) {
      const std::string output = ReadFile(folders.at("temporary") + "/out." + std::to_string(i));
      EXPECT_EQ(LastLine(output), NoBackground) << Tail(output);
      EXPECT_EQ(Count(output, "[uFiles] INFO: " + readOnlyReason + into), 2u) << output;
      for (const char* file : {FontFile, SongFile})
        EXPECT_NE(output.find("/" + std::string(file) + " instead\n"), std::string::npos) << output;
      EXPECT_NE(output.find(Replace(FontLine, "<dir>", directory.Path)), std::string::npos) << output;
      EXPECT_NE(output.find(Replace(SongLine, "<dir>", directory.Path)), std::string::npos) << output;
    }
    // Nothing is left of the private folders.
    for (const auto& [kind, folder] : folders)
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().rfind("out.", 0), 0u) << "left behind: " << entry.path();
    ExpectNoTemporaryFiles(directory.Path);
  }
}

// ---------------------------------------------------------------------------------
// X servers.

TEST(Faults, WithoutAnXServerEndsWithItsLineAndCode200) {
  const std::string directory = CanonicalTestDirectory("faults-no-x");
  const std::string program = MakeProgramWithResources(directory, {{"SONG", RealResource("SONG")}});
  // A display number whose socket does not exist, and no display at all.
  std::string unused = ":29871";
  ASSERT_FALSE(FileExists("/tmp/.X11-unix/X29871"));
  for (const std::string& display : {unused, std::string()}) {
    TProgramResult result = RunProgram(program, {"--device", "null"}, {"DISPLAY=" + display}, 60);
    Report("DISPLAY=" + display, result);
    EXPECT_EQ(result.ExitCode, 200) << result.Output;
    EXPECT_EQ(LastLine(result.Output), "[uGLX] ERROR: cannot open the X display \"" + display +
                                           "\" (is an X server running, and is DISPLAY set?)");
    EXPECT_EQ(result.Output.rfind("hint: --device <alsa device>\n", 0), 0u) << "the banner comes first";
  }
}

// The display's own set-up, as the whole program meets it: a server without GLX offers
// no visual for the context.
TEST(Faults, AnXServerWithoutGLXEndsWithTheVisualAssertionAndCode217) {
  REQUIRE_TOOL("/usr/bin/Xvfb");
  TPrivateXServer server({"-extension", "GLX"});
  ASSERT_FALSE(server.Name.empty()) << server.Why();
  const std::string directory = CanonicalTestDirectory("faults-no-glx");
  const std::string program = MakeProgramWithResources(directory, {{"SONG", RealResource("SONG")}});
  TProgramResult result = RunProgram(program, {"--device", "null"}, {"DISPLAY=" + server.Name}, 60);
  Report("X server without GLX", result);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 217) << Tail(result.Output);
  EXPECT_EQ(LastLine(result.Output), "glx window setup, xvis_info is nil (uGLX, line 86)") << Tail(result.Output);
  EXPECT_EQ(result.Output.find("[uGLX] INFO"), std::string::npos) << "nothing of the set-up after the visual";
}

TEST(Faults, OnABareXServerTheShowRunsInItsOnePixelWindowUntilEscape) {
  REQUIRE_TOOL("/usr/bin/Xvfb");
  // Without the font the atlas stays empty and the scroller draws nothing; the show
  // runs all the same.
  const std::vector<std::pair<const char*, TResources>> cases = {
      {"the scene", SceneResources()},
      {"without FONT", SceneResources({"FONT"})},
  };
  for (const auto& [label, resources] : cases) {
    SCOPED_TRACE(label);
    TPrivateXServer server;
    ASSERT_FALSE(server.Name.empty()) << server.Why();
    const std::string directory = CanonicalTestDirectory("faults-bare");
    const std::string program = MakeProgramWithResources(directory, resources);
    TRunningProgram running = StartProgram(program, {"--device", "null"}, {"DISPLAY=" + server.Name});
    ASSERT_TRUE(WaitForOutput(running, " fps\r", 60)) << Tail(running.Output) << server.Why();

    std::vector<TShownWindow> shown = WaitForShownWindows(server.Name);
    ASSERT_EQ(shown.size(), 1u) << "only the program's window is shown";
    EXPECT_EQ(shown[0].Width, 1);
    EXPECT_EQ(shown[0].Height, 1);
    SendEscape(server.Name, shown[0].Id);
    TProgramResult result = FinishProgram(running, 30);
    Report(std::string("bare X server, ") + label, result);

    EXPECT_FALSE(result.TimedOut);
    EXPECT_EQ(result.ExitCode, 0) << Tail(result.Output);
    EXPECT_NE(result.Output.find("[uGLX] INFO: window visible, gl shit done, ready to go\n"), std::string::npos);
    EXPECT_EQ(result.Output.find("ERROR"), std::string::npos) << Tail(result.Output);
    EXPECT_TRUE(EndsWith(LastLine(result.Output), " fps")) << "the last line is a report";
    ExpectNoTemporaryFiles(directory);
  }
}

// Openbox on a server of the test's own, so that its focus and Alt+F4 reach only the
// program's window. It is started as the commands start theirs (scripts/lib.sh), by a
// shell that stops it again when its input ends: when this object goes, or the test
// process with it.
class TPrivateWindowManager {
 public:
  explicit TPrivateWindowManager(const std::string& display) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) return;
    const std::string script = "source \"$0\"; trap stop_servers EXIT; start_openbox || exit 1; echo ready; read -r _";
    FPid = Spawn({"/bin/bash", "-c", script, std::string(TOLVANE_SOURCE_DIR) + "/scripts/lib.sh"},
                 {"DISPLAY=" + display}, output[1], -1, input[0]);
    close(input[0]);
    close(output[1]);
    FInput = input[1];
    std::string said;
    char c = 0;
    pollfd p{output[0], POLLIN, 0};
    while (FPid > 0 && said.find("ready\n") == std::string::npos && poll(&p, 1, 30000) > 0 &&
           read(output[0], &c, 1) == 1)
      said += c;
    Ready = said.find("ready\n") != std::string::npos;
    if (!Ready) std::printf("the window manager did not start:\n%s\n", said.c_str());
    close(output[0]);
  }
  ~TPrivateWindowManager() {
    if (FInput >= 0) close(FInput);
    if (FPid > 0) waitpid(FPid, nullptr, 0);
  }
  TPrivateWindowManager(const TPrivateWindowManager&) = delete;
  TPrivateWindowManager& operator=(const TPrivateWindowManager&) = delete;

  bool Ready = false;

 private:
  pid_t FPid = -1;
  int FInput = -1;
};

// The README promises exit code 0 when the window is closed. Destroyed by another
// client, a frame is drawn into the gone window before the DestroyNotify is read; on
// Alt+F4 openbox asks the program to close through WM_DELETE_WINDOW.
TEST(Faults, ClosingTheWindowWhileTheShowDrawsEndsWithZero) {
  REQUIRE_TOOL("/usr/bin/Xvfb");
  REQUIRE_TOOL("/usr/bin/openbox");
  REQUIRE_TOOL("/usr/bin/xdotool");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"xdotool windowclose", "xdotool windowclose $(xdotool getactivewindow)"},
      {"Alt+F4 under openbox", "xdotool key alt+F4"},
  };
  for (const auto& [label, command] : cases) {
    SCOPED_TRACE(label);
    TPrivateXServer server;
    ASSERT_FALSE(server.Name.empty()) << server.Why();
    TPrivateWindowManager openbox(server.Name);
    ASSERT_TRUE(openbox.Ready) << "the test's openbox did not start; what it said is printed above";
    const std::string root = CanonicalTestDirectory("faults-close");
    const std::string directory = root + "/program";
    mkdir(directory.c_str(), 0755);
    const std::string program = MakeProgramWithResources(directory, SceneResources({"FONT"}));
    const auto surroundings = Surroundings(root, directory);
    TRunningProgram running = StartProgram(program, {"--device", "null"}, {"DISPLAY=" + server.Name});
    // A few frames into the show.
    ASSERT_TRUE(WaitForOutput(running, " fps\r", 60)) << Tail(running.Output);
    TProgramResult closing = RunProgram("/bin/bash", {"-c", command}, {"DISPLAY=" + server.Name}, 10);
    EXPECT_EQ(closing.ExitCode, 0) << closing.Output;
    TProgramResult result = FinishProgram(running, 30);
    Report(label, result);

    EXPECT_FALSE(result.TimedOut);
    EXPECT_EQ(result.ExitCode, 0) << Tail(result.Output);
    EXPECT_TRUE(EndsWith(LastLine(result.Output), " fps")) << Tail(result.Output);
    EXPECT_EQ(result.Output.find("X Error"), std::string::npos) << Tail(result.Output);
    EXPECT_EQ(result.Output.find("XIO"), std::string::npos) << Tail(result.Output);
    EXPECT_TRUE(Surroundings(root, directory) == surroundings);
    ExpectNoTemporaryFiles(directory);
  }
}

TEST(Faults, AnXServerThatDiesEndsTheProgram) {
  REQUIRE_TOOL("/usr/bin/Xvfb");
  TPrivateXServer server;
  ASSERT_FALSE(server.Name.empty()) << server.Why();
  const std::string directory = CanonicalTestDirectory("faults-x-dies");
  const std::string program = MakeProgramWithResources(directory, SceneResources({"FONT"}));
  TRunningProgram running = StartProgram(program, {"--device", "null"}, {"DISPLAY=" + server.Name});
  ASSERT_TRUE(WaitForOutput(running, " fps\r", 60)) << Tail(running.Output);
  server.Kill();
  TProgramResult result = FinishProgram(running, 30);
  Report("X server killed", result);

  EXPECT_FALSE(result.TimedOut) << "the program hangs without its X server";
  EXPECT_NE(result.ExitCode, 0);
  EXPECT_LT(result.ExitCode, 128) << "it ends by itself, not by a signal";
  // Xlib's own report of the lost connection names the display.
  EXPECT_NE(LastLine(result.Output).find(server.Name), std::string::npos) << Tail(result.Output);
}

// ---------------------------------------------------------------------------------
// The sound server goes away while the song plays.

// CPU seconds that the threads of `pid` other than the main one, and not named by a
// library (Mesa's "llvmpipe-N", PulseAudio's "threaded-ml"), have used: the playback
// thread is one of them.
double UnnamedThreadSeconds(pid_t pid) {
  const std::string taskDirectory = "/proc/" + std::to_string(pid) + "/task";
  const std::string processName = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  double ticks = 0;
  DIR* tasks = opendir(taskDirectory.c_str());
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::to_string(pid) == entry->d_name) continue;
    const std::string task = taskDirectory + "/" + entry->d_name;
    if (ReadFile(task + "/comm") != processName) continue;
    // The fields after the name: state is field 3, utime 14 and stime 15.
    std::string stat = ReadFile(task + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
  }
  closedir(tasks);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

TEST(Faults, ASoundServerThatStopsDuringPlaybackLeavesThePictureGoingOn) {
  REQUIRE_TOOL("/usr/bin/pulseaudio");
  REQUIRE_TOOL("/usr/bin/Xvfb");
  TPrivateSoundServer sound;
  ASSERT_TRUE(sound.Ready) << sound.Why();
  // A bare server: the one-pixel window costs no drawing for the 77 seconds.
  TPrivateXServer server;
  ASSERT_FALSE(server.Name.empty()) << server.Why();
  std::vector<std::string> environment = sound.Environment;
  environment.push_back("DISPLAY=" + server.Name);
  const std::string directory = CanonicalTestDirectory("faults-sound-stops");
  const std::string program = MakeProgramWithResources(directory, SceneResources());
  TRunningProgram running = StartProgram(program, {"--device", "pulse"}, environment);
  ASSERT_TRUE(WaitForOutput(running, " fps\r", 60)) << Tail(running.Output);
  // Let the song play a moment, then take the server away.
  KeepReading(running, 2);
  sound.Stop();
  const std::size_t stopped = running.Output.size();

  ASSERT_TRUE(WaitForOutput(running, "[uALSA] ERROR: Can't write to PCM device: ", 20)) << Tail(running.Output);
  // A writer that retries a dead device without pause takes a core; this one waits.
  const double cpuBefore = UnnamedThreadSeconds(running.Pid);
  const auto wallBefore = std::chrono::steady_clock::now();
  KeepReading(running, 5);
  const double cpu = UnnamedThreadSeconds(running.Pid) - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  std::printf("playback thread: %.2f s of CPU in %.2f s after the server stopped\n", cpu, wall);
  EXPECT_GE(cpuBefore, 0);
  EXPECT_LT(cpu, 0.05 * wall) << "the playback thread spins on the dead device";

  TProgramResult result = FinishProgram(running, 150);
  Report("sound server stopped", result);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 0) << Tail(result.Output);
  const std::string& out = result.Output;
  EXPECT_EQ(Count(out, " fps\r"), 77u);
  const std::size_t failed = out.find("[uALSA] ERROR: Can't write to PCM device: ");
  ASSERT_NE(failed, std::string::npos);
  EXPECT_GT(Count(out, " fps\r", failed), 60u) << "the picture goes on";
  // Each failure is reported once, however often the writes fail.
  std::map<std::string, int> reported;
  for (const std::string& line : Lines(out.substr(stopped)))
    if (line.rfind("[uALSA]", 0) == 0) ++reported[line];
  for (const auto& [line, count] : reported) EXPECT_EQ(count, 1) << line;
  ExpectNoTemporaryFiles(directory);
}

}  // namespace
