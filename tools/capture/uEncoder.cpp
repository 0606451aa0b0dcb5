#include "uEncoder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/uFiles.hpp"
#include "uInterrupt.hpp"
#include "uYUV.hpp"

extern char** environ;

// x264's fastest preset. Measured on two cores without a graphics card, reading back
// and encoding a 1920x1080 frame then cost about two thirds of the processor time that
// drawing it does (with "veryfast" about 1.3 times), for files about four times as big
// at the same quality (CRF 18).
static constexpr const char* Preset = "ultrafast";
static constexpr const char* Quality = "18";
static constexpr const char* SoundBitRate = "192k";
// ffmpeg allocates a packet of a whole frame for every frame, in the arena of its input
// thread, and glibc gives the memory back to the system as soon as it is freed: every
// frame then faults megabytes of fresh pages in, which is slow on a virtual machine.
// One arena and high thresholds keep the memory for the next frame. Measured at
// 1920x1080: ffmpeg's processor time per frame falls from about 23 ms to 17 ms.
static constexpr const char* EncoderMemory =
    "glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456";
// ffmpeg runs this much nicer than the capture: drawing goes first whenever it can run
// and the encoder takes the time it leaves, such as the moments the drawing threads
// wait for each other at the end of a frame or the picture is read back. Frames that
// wait to be converted keep it busy meanwhile: with four pictures (32 MB at 1920x1080)
// the drawing stops less often for the encoder than with two.
static constexpr int EncoderNiceness = 10;
static constexpr std::size_t Pictures = 4;
// How long ffmpeg may take to end once its input has failed, before it is killed.
static constexpr double FailurePatience = 5;
// A bigger pipe means fewer switches between the capture and ffmpeg per frame.
static constexpr int PipeBytes = 1 << 20;

bool EncoderInstalled() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t at = 0; at <= folders.size();) {
    std::size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(at, end - at);
    if (folder.empty()) folder = ".";
    if (access((folder + "/ffmpeg").c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The arguments ffmpeg gets, without the program's name.
static std::vector<std::string> EncoderArguments(const TEncoderSettings& s) {
  const std::string rate = std::to_string(s.Rate.Numerator) + "/" + std::to_string(s.Rate.Denominator);
  const std::string size = std::to_string(s.Width) + "x" + std::to_string(s.Height);
  return {"-hide_banner", "-nostats", "-loglevel", "error",
          // The frames, converted already.
          "-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", size, "-framerate", rate, "-i", "pipe:0",
          // The song's samples.
          "-f", "s16le", "-ar", std::to_string(s.SampleRate), "-ac", std::to_string(s.Channels), "-i", "pipe:3",
          "-map", "0:v:0", "-map", "1:a:0",
          "-c:v", "libx264", "-preset", Preset, "-crf", Quality, "-pix_fmt", "yuv420p",
          "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
          "-c:a", "aac", "-b:a", SoundBitRate,
          "-movflags", "+faststart", "-f", "mp4", "-y", s.Path};
}

// The process group of the running ffmpeg, for the ends that leave through exit()
// (Xlib ends the process so when the X server goes away): ffmpeg goes with them.
static pid_t RunningEncoder = 0;

static void StopRunningEncoderAtExit() {
  if (RunningEncoder > 0) kill(-RunningEncoder, SIGKILL);
}

// The capture's environment, with the memory settings for ffmpeg added to any the user
// gave.
static std::vector<std::string> EncoderEnvironment() {
  std::vector<std::string> environment;
  std::string tunables = std::string("GLIBC_TUNABLES=") + EncoderMemory;
  for (char** entry = environ; *entry; ++entry) {
    const std::string setting = *entry;
    if (setting.rfind("GLIBC_TUNABLES=", 0) == 0)
      tunables = setting + ":" + EncoderMemory;
    else
      environment.push_back(setting);
  }
  environment.push_back(tunables);
  return environment;
}

// The number of sound bytes that last exactly as long as `frames` frames (to the
// nearest sample).
static std::uint64_t SoundBytes(const TEncoderSettings& s) {
  const std::int64_t samples =
      (2 * s.Frames * s.Rate.Denominator * std::int64_t(s.SampleRate) + s.Rate.Numerator) / (2 * s.Rate.Numerator);
  return std::uint64_t(samples) * s.Channels * 2;
}

TEncoder::TEncoder(const TEncoderSettings& settings) : FSettings(settings) {
  int video[2], sound[2];
  if (pipe2(video, O_CLOEXEC) != 0) throw ECaptureError(std::string("cannot make a pipe: ") + std::strerror(errno));
  if (pipe2(sound, O_CLOEXEC) != 0) {
    close(video[0]);
    close(video[1]);
    throw ECaptureError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  fcntl(video[1], F_SETPIPE_SZ, PipeBytes);
  FLog = memfd_create("ffmpeg-log", MFD_CLOEXEC);

  std::vector<std::string> arguments = EncoderArguments(settings);
  std::vector<char*> argv{const_cast<char*>("ffmpeg")};
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = EncoderEnvironment();
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, video[0], 0);
  posix_spawn_file_actions_adddup2(&actions, sound[0], 3);
  if (FLog >= 0) posix_spawn_file_actions_adddup2(&actions, FLog, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own: Ctrl-C reaches the capture, which then stops ffmpeg
  // itself. SIGPIPE, which the capture ignores, is ffmpeg's to handle as usual.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int spawned = posix_spawnp(&FPid, "ffmpeg", &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(video[0]);
  close(sound[0]);
  if (spawned != 0) {
    close(video[1]);
    close(sound[1]);
    FPid = -1;
    throw ECaptureError(spawned == ENOENT ? "ffmpeg is not installed (no ffmpeg in PATH); apt-get install ffmpeg"
                                          : std::string("cannot start ffmpeg: ") + std::strerror(spawned));
  }
  FVideo = video[1];
  RunningEncoder = FPid;
  // The whole process group, so that threads ffmpeg has already started are nicer too.
  setpriority(PRIO_PGRP, id_t(FPid), getpriority(PRIO_PROCESS, 0) + EncoderNiceness);
  static const bool registered = std::atexit(StopRunningEncoderAtExit) == 0;
  (void)registered;

  FPictures.assign(Pictures, std::vector<std::uint8_t>(std::size_t(settings.Width) * std::size_t(settings.Height) * 4));
  FStates.assign(Pictures, EPicture::Free);
  FConverted.resize(YUV420Bytes(settings.Width, settings.Height));

  // The sound and video threads take no signals: they come to the main thread, which
  // decides.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int soundFd = sound[1];
  const std::uint64_t bytes = SoundBytes(settings);
  FSoundThread = std::thread([this, soundFd, bytes] { FeedSound(soundFd, bytes); });
  FVideoThread = std::thread([this] { FeedVideo(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEncoder::~TEncoder() { Abort(); }

// The song from its first sample, again and again, until `bytes` have gone.
void TEncoder::FeedSound(int fd, std::uint64_t bytes) {
  const std::uint8_t* song = FSettings.Song.data();
  const std::uint64_t songBytes = FSettings.Song.size() - FSettings.Song.size() % (2 * FSettings.Channels);
  std::vector<std::uint8_t> silence(65536, 0);
  std::uint64_t at = 0;
  while (bytes > 0) {
    // A song without samples leaves silence.
    const std::uint8_t* from = songBytes ? song + at : silence.data();
    std::uint64_t count = songBytes ? songBytes - at : silence.size();
    if (count > bytes) count = bytes;
    if (count > 65536) count = 65536;
    const ssize_t written = write(fd, from, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // ffmpeg has gone; the main thread reports it
    bytes -= std::uint64_t(written);
    if (songBytes) at = (at + std::uint64_t(written)) % songBytes;
  }
  close(fd);
}

// Converts and writes the frames in the order they were handed over, until the input
// ends and all are written, or a write fails.
void TEncoder::FeedVideo() {
  std::unique_lock lock(FLock);
  for (;;) {
    FChanged.wait(lock, [this] { return FStates[FConverting] == EPicture::HandedOver || FInputEnds; });
    if (FStates[FConverting] != EPicture::HandedOver) return;
    const int picture = FConverting;
    FStates[picture] = EPicture::Converting;
    lock.unlock();
    ConvertToYUV420(FPictures[picture].data(), FSettings.Width, FSettings.Height, FConverted.data());
    lock.lock();
    // The picture takes a new frame while this one is written.
    FStates[picture] = EPicture::Free;
    FConverting = (picture + 1) % int(FPictures.size());
    FChanged.notify_all();
    lock.unlock();
    const bool written = WriteFully(FVideo, FConverted.data(), FConverted.size());
    const int error = errno;
    lock.lock();
    if (!written) {
      FWriteError = error;
      FChanged.notify_all();
      return;
    }
    ++FWritten;
  }
}

std::uint8_t* TEncoder::NextFrame() {
  std::unique_lock lock(FLock);
  while (FStates[FFilling] != EPicture::Free && FWriteError == 0) {
    // Ctrl-C is looked at every tenth of a second while the pictures are busy.
    FChanged.wait_for(lock, std::chrono::milliseconds(100));
    StopWhenInterrupted();
  }
  if (FWriteError != 0) {
    lock.unlock();
    ThrowVideoFailure();
  }
  return FPictures[FFilling].data();
}

void TEncoder::SendFrame() {
  {
    std::lock_guard lock(FLock);
    FStates[FFilling] = EPicture::HandedOver;
    FFilling = (FFilling + 1) % int(FPictures.size());
  }
  FChanged.notify_all();
}

void TEncoder::StopVideo() {
  {
    std::lock_guard lock(FLock);
    FInputEnds = true;
  }
  FChanged.notify_all();
  if (FVideoThread.joinable()) FVideoThread.join();
}

void TEncoder::ThrowVideoFailure() {
  StopVideo();
  const std::string what = FWriteError == EPIPE
                               ? "ffmpeg stopped part-way "
                               : std::string("cannot write to ffmpeg (") + std::strerror(FWriteError) + "); it ended ";
  close(FVideo);
  FVideo = -1;
  // ffmpeg is ending (or must): once it has, the sound thread's writes fail too.
  const std::string end = WaitForEnd(FailurePatience);
  if (FSoundThread.joinable()) FSoundThread.join();
  throw ECaptureError(what + end);
}

void TEncoder::Finish() {
  StopVideo();
  if (FWriteError != 0) ThrowVideoFailure();
  close(FVideo);
  FVideo = -1;
  if (FSoundThread.joinable()) FSoundThread.join();
  const std::string end = WaitForEnd();
  if (!end.empty()) throw ECaptureError("ffmpeg could not complete the video " + end);
}

void TEncoder::Abort() {
  // Its whole process group: nothing may keep the pipes open, and the video thread's
  // write ends.
  if (FPid > 0) kill(-FPid, SIGKILL);
  StopVideo();
  if (FVideo >= 0) close(FVideo);
  FVideo = -1;
  if (FSoundThread.joinable()) FSoundThread.join();
  if (FPid > 0) WaitForEnd();
  if (FLog >= 0) close(FLog);
  FLog = -1;
}

std::string TEncoder::WaitForEnd(double patience) {
  int status = 0;
  pid_t waited;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
  for (;;) {
    waited = waitpid(FPid, &status, patience < 0 ? 0 : WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited != 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-FPid, SIGKILL);
      patience = -1;  // and wait for the end it cannot refuse
      continue;
    }
    usleep(10000);
  }
  FPid = -1;
  RunningEncoder = 0;
  if (waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";

  const std::string how = waited < 0            ? "(lost)"
                          : WIFSIGNALED(status) ? "(killed by signal " + std::to_string(WTERMSIG(status)) + ")"
                                                : "(exit code " + std::to_string(WEXITSTATUS(status)) + ")";
  // ffmpeg's own lines say why; its last words are often only "Conversion failed!".
  std::string log;
  if (FLog >= 0) {
    char buffer[4096];
    ssize_t n;
    lseek(FLog, 0, SEEK_SET);
    while ((n = read(FLog, buffer, sizeof(buffer))) > 0) log.append(buffer, std::size_t(n));
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find_first_of("\r\n", at);
    if (end == std::string::npos) end = log.size();
    if (end > at) lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  std::string why;
  for (std::size_t i = lines.size() > 2 ? lines.size() - 2 : 0; i < lines.size(); ++i)
    why += (why.empty() ? ": " : "; ") + lines[i];
  return how + why;
}
