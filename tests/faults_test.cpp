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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "TestSupport.hpp"
#include "display/uGLX.hpp"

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

// Skips the test when a tool the test starts itself is missing, unless the servers are
// required (the test command installs them).
#define REQUIRE_TOOL(path)                                                                  \
  do {                                                                                      \
    if (access(path, X_OK) != 0) {                                                          \
      if (ServersRequired()) FAIL() << path << " is missing";                               \
      GTEST_SKIP() << path << " is missing";                                                \
    }                                                                                       \
  } while (0)

// ---------------------------------------------------------------------------------
// Servers of a test's own, so that stopping them disturbs no other test.

pid_t Spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            int outputFd = -1, int extraFd = -1) {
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
    std::vector<std::string> arguments = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24",
                                          "-nolisten", "tcp"};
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
  std::string Log() const { return ReadFile(FLog); }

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
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
        shown.push_back({children[i], attributes.width, attributes.height});
    }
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
// points a client at it.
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
                   "PULSE_CLIENTCONFIG=" + FDirectory + "/client.conf"};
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
    if (!FDirectory.empty()) std::system(("rm -rf '" + FDirectory + "'").c_str());
  }
  TPrivateSoundServer(const TPrivateSoundServer&) = delete;
  TPrivateSoundServer& operator=(const TPrivateSoundServer&) = delete;

  void Stop() { StopProcess(FPid); }
  std::string Log() const { return ReadFile(FDirectory + "/pulse.log"); }

  std::vector<std::string> Environment;
  bool Ready = false;

 private:
  std::string FDirectory;
  pid_t FPid = -1;
};

// ---------------------------------------------------------------------------------
// Whole runs that end with a line and a code before the window is shown.

struct TEndCase {
  const char* label;
  TResources resources;
  std::vector<std::string> arguments;
  std::string lastLine;  // with "<dir>" for the program's directory
  int exitCode;
  std::vector<std::string> before{};  // lines that come first, in this order
  std::vector<std::string> absent{};  // texts that must not appear
  // How the run is made, when not by starting the program with `arguments`:
  std::string command{};  // a shell command run in the program's directory, "<limit>" replaced
  std::vector<std::string> environment{};
  std::size_t (*limit)(const std::string& program) = nullptr;  // an address space for "<limit>"
  std::string (*folder)(const std::string& root) = nullptr;    // the program's directory
  void (*prepare)(const std::string& directory) = nullptr;     // before the run
  int signal = 0;                                               // sent once `signalAfter` is written
  std::string signalAfter{};
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void ExpectEnd(const TEndCase& c, const std::string& directory, const TProgramResult& result) {
  SCOPED_TRACE(c.label);
  Report(c.label, result);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, c.exitCode) << Tail(result.Output);
  EXPECT_EQ(LastLine(result.Output), Replace(c.lastLine, "<dir>", directory)) << Tail(result.Output);
  std::size_t at = 0;
  for (const std::string& line : c.before) {
    at = result.Output.find(Replace(line, "<dir>", directory), at);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line;
    if (at == std::string::npos) break;
  }
  for (const std::string& text : c.absent) EXPECT_EQ(result.Output.find(text), std::string::npos) << text;
}

// A file with the first `length` bytes of `source`.
std::string Truncated(const std::string& directory, const std::string& name, const std::string& source,
                      std::size_t length) {
  std::string path = directory + "/" + name;
  WriteFile(path, ReadFile(source).substr(0, length));
  return path;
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

// One malloc arena makes the address space a run takes repeatable.
const std::vector<std::string> OneArena = {"MALLOC_ARENA_MAX=1"};

std::size_t VmSize(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::size_t(std::stoull(line.substr(7))) * 1024;
  return 0;
}

// Whether the program, limited to `limit` bytes of address space (0: no limit), gets as
// far as `text`; `size` receives its address space then.
bool Reaches(const std::string& program, std::size_t limit, const std::string& text, std::size_t* size = nullptr) {
  std::vector<std::string> command = {"/usr/bin/prlimit", "--as=" + std::to_string(limit), program, "--device", "null"};
  if (limit == 0) command.erase(command.begin(), command.begin() + 2);
  TRunningProgram running = StartProgram(command[0], {command.begin() + 1, command.end()}, OneArena);
  const bool reached = WaitForOutput(running, text, 60);
  if (reached && size) *size = VmSize(running.Pid);
  if (running.Pid > 0) kill(-running.Pid, SIGKILL);
  FinishProgram(running, 10);
  return reached;
}

// The address space of a program with the font while it renders the glyphs: the 256 MiB
// of the atlas's pixels are there, its texture is not yet.
std::size_t WhileRenderingTheFont(const std::string& program) {
  std::size_t size = 0;
  Reaches(program, 0, "[uFont] GenerateGLColorTable: Generated 256 colors\n", &size);
  return size;
}
std::size_t TooLittleForTheAtlasPixels(const std::string& program) {
  return WhileRenderingTheFont(program) - (128 << 20);
}
std::size_t TooLittleForTheAtlasTexture(const std::string& program) {
  return WhileRenderingTheFont(program) + (128 << 20);
}

// The least address space, to the MiB, with which the program shows its window: what it
// has mapped by then, without the 4 MiB stack of the playback thread that comes next.
std::size_t JustEnoughToShowTheWindow(const std::string& program) {
  const std::string shown = "[uGLX] INFO: Mapped Window\n";
  std::size_t high = 0;
  if (!Reaches(program, 0, shown, &high)) return 0;
  high += 16 << 20;
  std::size_t low = high / 2;
  if (!Reaches(program, high, shown) || Reaches(program, low, shown)) return 0;
  while (high - low > (1 << 20)) {
    const std::size_t middle = (low + high) / 2;
    (Reaches(program, middle, shown) ? high : low) = middle;
  }
  return high;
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

// Runs the case as its fields say.
TProgramResult RunCase(const TEndCase& c, const std::string& directory, const std::string& program) {
  if (c.signal != 0) {
    TRunningProgram running = StartProgram(program, c.arguments, c.environment);
    if (WaitForOutput(running, Replace(c.signalAfter, "<dir>", directory), 60)) kill(running.Pid, c.signal);
    return FinishProgram(running, 60);
  }
  if (c.command.empty()) return RunProgram(program, c.arguments, c.environment, 120);
  std::string command = c.command;
  if (c.limit) command = Replace(command, "<limit>", std::to_string(c.limit(program)));
  std::printf("%s: %s\n", c.label, command.c_str());
  return RunProgram("/bin/bash", {"-c", "cd '" + directory + "' && " + command}, c.environment, 60);
}

// Missing or broken resources, a sound device that does not exist, and what the program
// meets where it lives: long folders, closed descriptors, links at its temporary names,
// signals, memory and GL limits, other copies.
TEST(Faults, FailuresWhileStartingEndWithTheirLineAndCode) {
  REQUIRE_SERVER("DISPLAY");
  const std::string fixtures = MakeTestDirectory("faults-fixtures");
  const std::string brokenHeader = fixtures + "/broken-header.bmp";
  WriteFile(brokenHeader, "BM" + std::string(18, '\x01'));
  const std::string shortSun = Truncated(fixtures, "short-sun.bmp", RealResource("TEX_SUN"), 1000);
  const std::string shortSong = Truncated(fixtures, "short-song.wav", RealResource("SONG"), 1000);
  auto with = [](TResources resources, const std::string& name, const std::string& path) {
    for (auto& resource : resources)
      if (resource.first == name) resource.second = path;
    return resources;
  };
  const TResources small = SceneResources({"FONT"});
  const TResources song = {{"SONG", RealResource("SONG")}};
  const TResources fontAndSong = {{"FONT", RealResource("FONT")}, {"SONG", RealResource("SONG")}};
  const std::string noBackground = "[uTolvane] invalid GetTexture call: texture \"background\" not found!";
  const std::string fontLine =
      "[uFont] GenerateTextureAtlasBMP: Creating temporary font file: <dir>//" + std::string(FontFile) + "\n";
  const std::string songLine =
      "[uWAV] LoadFromResourceLazinessHack: Creating temporary song file: <dir>//" + std::string(SongFile) + "\n";
  const std::string colours = "[uFont] GenerateGLColorTable: Generated 256 colors";
  const std::vector<TEndCase> cases = {
      {"no SONG",
       {{"TEX_BACKGROUND", RealResource("TEX_BACKGROUND")}, {"TEX_SUN", RealResource("TEX_SUN")}},
       {"--device", "null"},
       "no song loaded (uTolvane, line 146)",
       217,
       {"[uTolvane] INFO: found resource \"TEX_BACKGROUND\"\n", "[uTolvane] registered texture: background\n",
        "[uTolvane] INFO: found resource \"TEX_SUN\"\n", "[uTolvane] registered texture: sun\n"},
       {"Mapped Window"}},
      {"no TEX_SUN",
       SceneResources({"FONT", "TEX_SUN"}),
       {"--device", "null"},
       "[uTolvane] invalid GetTexture call: texture \"sun\" not found!",
       123,
       {"[uTolvane] registered texture: water\n"},
       {"Mapped Window"}},
      {"a BMP header cut short",
       with(small, "TEX_SUN", brokenHeader),
       {"--device", "null"},
       "LoadTexture: ERROR: BMP Header Length mismatch! expected 16 bytes, got 6",
       1,
       {"[uTolvane] INFO: found resource \"TEX_SUN\"\n"},
       {"Mapped Window", "[uBMP] LoadTexture: IMG dimensions 512x512"}},
      {"BMP pixel data cut short",
       with(small, "TEX_SUN", shortSun),
       {"--device", "null"},
       UnhandledLine("Stream read error"),
       217,
       {"[uTolvane] INFO: found resource \"TEX_SUN\"\n", "[uBMP] LoadTexture: IMG dimensions 512x512\n",
        "[uBMP] LoadTexture: Bits per Pixel 32\n"},
       {"Mapped Window", "registered texture: sun"}},
      {"a WAV cut short",
       with(small, "SONG", shortSong),
       {"--device", "null"},
       "file too short (data) (uWAV, line 194)",
       217,
       {"[uWAV] LoadFromResourceLazinessHack: Creating temporary song file: <dir>//" + std::string(SongFile) + "\n"},
       {"[uALSA]"}},
      {"an ALSA device that does not exist",
       {{"SONG", RealResource("SONG")}},
       {"--device", "tolvane-no-such-device"},
       "[uALSA] ERROR: can't open PCM Device \"tolvane-no-such-device\": No such file or directory",
       110,
       {"[uALSA] using audio device: tolvane-no-such-device; samplerate: 44100; channels: 1; "
        "format: SND_PCM_FORMAT_S16_LE\n"},
       {"ALSA setup done"}},
      {"a 300-byte --device, cut to 255 bytes",
       {{"SONG", RealResource("SONG")}},
       {"--device", std::string(255, 'd') + std::string(45, 'X')},
       "[uALSA] ERROR: can't open PCM Device \"" + std::string(255, 'd') + "\": No such file or directory",
       110,
       {"[uALSA] using audio device: " + std::string(255, 'd') + "; samplerate: 44100; channels: 1; "
        "format: SND_PCM_FORMAT_S16_LE\n"},
       {"dX"}},
      // The folder, the standard descriptors, the temporary files, memory and GL limits.
      // Like every row, none may change a file outside the program's directory or leave a
      // temporary file behind.
      {.label = "a folder whose song path, cut to 255 bytes, would be <P>/notes.txt",
       .resources = song,
       .arguments = {"--device", "null"},
       .lastLine = noBackground,
       .exitCode = 123,
       .before = {songLine},
       .folder = NotesPresentationFolder,
       .prepare = WriteNotes},
      {.label = "a folder of 253 bytes",
       .resources = song,
       .arguments = {"--device", "null"},
       .lastLine = noBackground,
       .exitCode = 123,
       .before = {songLine},
       .folder = Folder253},
      {.label = "a folder of 255 bytes",
       .resources = song,
       .arguments = {"--device", "null"},
       .lastLine = noBackground,
       .exitCode = 123,
       .before = {songLine},
       .folder = Folder255},
      {.label = "standard output closed",
       .resources = song,
       .arguments = {},
       .lastLine = "",
       .exitCode = 123,
       .command = "./tolvane --device null >&-"},
      {.label = "standard input, output and error closed",
       .resources = song,
       .arguments = {},
       .lastLine = "",
       .exitCode = 123,
       .command = "./tolvane --device null <&- >&- 2>&-"},
      {.label = "a hard link at the font's temporary name",
       .resources = fontAndSong,
       .arguments = {"--device", "null"},
       .lastLine = noBackground,
       .exitCode = 123,
       .before = {fontLine, songLine},
       .prepare = HardLinkAtFontName},
      {.label = "a hard link at the song's temporary name",
       .resources = fontAndSong,
       .arguments = {"--device", "null"},
       .lastLine = noBackground,
       .exitCode = 123,
       .before = {fontLine, songLine},
       .prepare = HardLinkAtSongName},
      {.label = "a symbolic link at the font's temporary name",
       .resources = fontAndSong,
       .arguments = {"--device", "null"},
       .lastLine = noBackground,
       .exitCode = 123,
       .before = {fontLine, songLine},
       .prepare = SymbolicLinkAtFontName},
      {.label = "a symbolic link at the song's temporary name",
       .resources = fontAndSong,
       .arguments = {"--device", "null"},
       .lastLine = noBackground,
       .exitCode = 123,
       .before = {fontLine, songLine},
       .prepare = SymbolicLinkAtSongName},
      {.label = "Ctrl-C (SIGINT) while the font is rendered",
       .resources = fontAndSong,
       .arguments = {"--device", "null"},
       .lastLine = colours,
       .exitCode = 128 + SIGINT,
       .before = {fontLine},
       .signal = SIGINT,
       .signalAfter = colours + "\n"},
      {.label = "SIGTERM while the font is rendered",
       .resources = fontAndSong,
       .arguments = {"--device", "null"},
       .lastLine = colours,
       .exitCode = 128 + SIGTERM,
       .before = {fontLine},
       .signal = SIGTERM,
       .signalAfter = colours + "\n"},
      {.label = "output into a pipe closed after 19 lines",
       .resources = fontAndSong,
       .arguments = {},
       .lastLine = fontLine.substr(0, fontLine.size() - 1),
       .exitCode = 128 + SIGPIPE,
       .command = "set -o pipefail; ./tolvane --device null | head -n 19"},
      {.label = "no memory for the atlas's pixels",
       .resources = fontAndSong,
       .arguments = {},
       .lastLine = UnhandledLine("std::bad_alloc"),
       .exitCode = 217,
       .before = {fontLine, "[uFont] GenerateTextureAtlasBMP: Atlas-Texture dimensions: 8192x8192\n"},
       .command = "prlimit --as=<limit> ./tolvane --device null",
       .environment = OneArena,
       .limit = TooLittleForTheAtlasPixels},
      {.label = "no memory for the atlas's texture",
       .resources = fontAndSong,
       .arguments = {},
       .lastLine = "[uFont] GenerateTextureAtlasBMP: uploading the atlas: GL ERROR: out of memory",
       .exitCode = 200,
       .before = {"[uFont] GenerateTextureAtlasBMP: Creating GL Texture\n"},
       .command = "prlimit --as=<limit> ./tolvane --device null",
       .environment = OneArena,
       .limit = TooLittleForTheAtlasTexture},
      {.label = "no memory for the playback thread's stack",
       .resources = SceneResources({"FONT"}),
       .arguments = {},
       .lastLine = "[uALSA] ERROR: can't start the playback thread: Resource temporarily unavailable",
       .exitCode = 217,
       .before = {"[uGLX] INFO: window visible, gl shit done, ready to go\n"},
       .command = "prlimit --as=<limit> ./tolvane --device null",
       .environment = OneArena,
       .limit = JustEnoughToShowTheWindow},
      {.label = "a picture wider than GL allows",
       .resources = with(small, "TEX_SUN", WidePicture(fixtures)),
       .arguments = {"--device", "null"},
       .lastLine = "[uBMP] LoadTexture: ERROR: picture 20000x1 is larger than GL_MAX_TEXTURE_SIZE " + LargestTextureSide(),
       .exitCode = 1,
       .before = {"[uBMP] LoadTexture: IMG dimensions 20000x1\n", "[uBMP] LoadTexture: Bits per Pixel 32\n"},
       .absent = {"Mapped Window", "registered texture: sun"}},
      {.label = "four copies started together in one folder",
       .resources = song,
       .arguments = {},
       .lastLine = "exit 123",
       .exitCode = 0,
       .before = {"exit 123\n", "exit 123\n", "exit 123\n", "exit 123\n"},
       .command = "for i in 1 2 3 4; do ./tolvane --device null >/dev/null & copies+=($!); done; "
                  "for copy in ${copies[@]}; do wait $copy; echo \"exit $?\"; done"},
  };
  for (const TEndCase& c : cases) {
    // A sanitized program reserves far more address space than any limit leaves it.
    if (c.limit && !AddressSpaceCanBeLimited()) {
      std::printf("%s: skipped, the program is built with a sanitizer\n", c.label);
      continue;
    }
    // The program's directory lies inside `root`: nothing else there may change.
    const std::string root = CanonicalTestDirectory("faults-end");
    const std::string directory = c.folder ? c.folder(root) : root + "/program";
    std::filesystem::create_directories(directory);
    const std::string program = MakeProgramWithResources(directory, c.resources);
    if (c.prepare) c.prepare(directory);
    const auto surroundings = Surroundings(root, directory);
    ExpectEnd(c, directory, RunCase(c, directory, program));
    EXPECT_TRUE(Surroundings(root, directory) == surroundings) << c.label << ": a file outside the program's directory changed";
    ExpectNoTemporaryFiles(directory);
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
// The temporary files beside the program.

// A directory on a file system of its own, mounted read-only once the program is in it:
// permission bits do not stop root, a read-only mount does.
class TReadOnlyDirectory {
 public:
  explicit TReadOnlyDirectory(const std::string& path) : Path(path) {
    if (mount("tolvane-test", path.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
      Problem = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    FMounted = true;
  }
  ~TReadOnlyDirectory() {
    if (FMounted) umount2(Path.c_str(), MNT_DETACH);
  }
  TReadOnlyDirectory(const TReadOnlyDirectory&) = delete;
  TReadOnlyDirectory& operator=(const TReadOnlyDirectory&) = delete;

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

TEST(Faults, AProgramDirectoryThatCannotBeWrittenEndsWith217) {
  REQUIRE_SERVER("DISPLAY");
  const std::vector<TEndCase> cases = {
      {"the font comes first",
       {{"FONT", RealResource("FONT")}, {"SONG", RealResource("SONG")}},
       {"--device", "null"},
       UnhandledLine("Unable to create file \"<dir>//" + std::string(FontFile) + "\": Read-only file system"),
       217,
       {"[uFont] GenerateTextureAtlasBMP: Creating temporary font file: <dir>//" + std::string(FontFile) + "\n"},
       {"SONG"}},
      {"without a font, the song",
       {{"SONG", RealResource("SONG")}},
       {"--device", "null"},
       UnhandledLine("Unable to create file \"<dir>//" + std::string(SongFile) + "\": Read-only file system"),
       217,
       {"[uWAV] LoadFromResourceLazinessHack: Creating temporary song file: <dir>//" + std::string(SongFile) + "\n"},
       {"[uALSA]"}},
  };
  for (const TEndCase& c : cases) {
    TReadOnlyDirectory directory(CanonicalTestDirectory("faults-read-only"));
    if (!directory.Problem.empty()) GTEST_SKIP() << directory.Problem;
    const std::string program = MakeProgramWithResources(directory.Path, c.resources);
    if (!directory.MakeReadOnly()) GTEST_SKIP() << directory.Problem;
    ExpectEnd(c, directory.Path, RunProgram(program, c.arguments, {}, 120));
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
  ASSERT_FALSE(server.Name.empty()) << server.Log();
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
    ASSERT_FALSE(server.Name.empty()) << server.Log();
    const std::string directory = CanonicalTestDirectory("faults-bare");
    const std::string program = MakeProgramWithResources(directory, resources);
    TRunningProgram running = StartProgram(program, {"--device", "null"}, {"DISPLAY=" + server.Name});
    ASSERT_TRUE(WaitForOutput(running, " fps\r", 60)) << Tail(running.Output) << server.Log();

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
// program's window.
class TPrivateWindowManager {
 public:
  explicit TPrivateWindowManager(const std::string& display) {
    FPid = Spawn({"/usr/bin/openbox", "--sm-disable"}, {"DISPLAY=" + display});
    for (int i = 0; i < 100 && FPid > 0 && !Ready; ++i) {
      Ready = RunProgram("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, {"DISPLAY=" + display}, 5)
                  .Output.find("window id") != std::string::npos;
      if (!Ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~TPrivateWindowManager() { StopProcess(FPid); }
  TPrivateWindowManager(const TPrivateWindowManager&) = delete;
  TPrivateWindowManager& operator=(const TPrivateWindowManager&) = delete;

  bool Ready = false;

 private:
  pid_t FPid = -1;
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
    ASSERT_FALSE(server.Name.empty()) << server.Log();
    TPrivateWindowManager openbox(server.Name);
    ASSERT_TRUE(openbox.Ready);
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
  ASSERT_FALSE(server.Name.empty()) << server.Log();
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
  ASSERT_TRUE(sound.Ready) << sound.Log();
  // A bare server: the one-pixel window costs no drawing for the 77 seconds.
  TPrivateXServer server;
  ASSERT_FALSE(server.Name.empty()) << server.Log();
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
