// A preload library that watches a GL program from inside without changing what it
// does: it writes the monotonic time of the window's mapping, of every buffer swap and
// of the first sound write to a trace file, and, when the process ends, the CPU time of
// each of its threads and its memory figures.
//
//   TOLVANE_TRACE=<file>      where the trace goes (nothing is traced without it)
//   TOLVANE_TRACE_SWAPS=<n>   end the process with exit code 0 right after the n-th swap
//
// Trace lines: "<what> <nanoseconds of CLOCK_MONOTONIC>" for map, swap, pcm and
// pcm_first_done (the start and end of the first sound write) and pcm_full (the first
// later write that waits for room in the device); at
// the end "thread <tid> <name> <user ticks> <system ticks>", "status <line>" and
// "exit <code>".
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "BenchClock.hpp"

namespace {

int TraceFile = -1;
long SwapLimit = 0;
std::atomic<long> Swaps{0};
std::atomic<bool> PcmSeen{false};

void Trace(const char* text, std::size_t length) {
  if (TraceFile < 0) return;
  // One write per line: the lines of the two threads never interleave.
  ssize_t ignored = write(TraceFile, text, length);
  (void)ignored;
}

void TraceEvent(const char* what, long long when) {
  char line[64];
  int n = std::snprintf(line, sizeof(line), "%s %lld\n", what, when);
  Trace(line, std::size_t(n));
}

__attribute__((constructor)) void OpenTrace() {
  const char* path = std::getenv("TOLVANE_TRACE");
  if (path != nullptr && *path != '\0')
    TraceFile = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (const char* limit = std::getenv("TOLVANE_TRACE_SWAPS")) SwapLimit = std::atol(limit);
  // The programs it starts are not traced.
  unsetenv("LD_PRELOAD");
}

// Reads a small /proc file whole into `buffer`.
std::size_t ReadSmallFile(const char* path, char* buffer, std::size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buffer, size - 1);
  close(fd);
  if (n < 0) n = 0;
  buffer[n] = '\0';
  return std::size_t(n);
}

void TraceThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    char path[300], stat[1024];
    std::snprintf(path, sizeof(path), "/proc/self/task/%s/stat", entry->d_name);
    if (ReadSmallFile(path, stat, sizeof(stat)) == 0) continue;
    // "tid (name) state ..." with utime and stime the 14th and 15th fields; the name
    // may hold spaces, so fields are counted from its closing parenthesis.
    char* open = std::strchr(stat, '(');
    char* close = std::strrchr(stat, ')');
    if (open == nullptr || close == nullptr) continue;
    *close = '\0';
    for (char* c = open + 1; *c != '\0'; ++c)
      if (*c == ' ') *c = '_';
    unsigned long user = 0, system = 0;
    if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
      continue;
    char line[160];
    int n = std::snprintf(line, sizeof(line), "thread %s %s %lu %lu\n", entry->d_name, open + 1, user, system);
    Trace(line, std::size_t(n));
  }
  closedir(tasks);
}

void TraceStatus() {
  char status[8192];
  if (ReadSmallFile("/proc/self/status", status, sizeof(status)) == 0) return;
  for (char* line = std::strtok(status, "\n"); line != nullptr; line = std::strtok(nullptr, "\n")) {
    if (std::strncmp(line, "Vm", 2) != 0 && std::strncmp(line, "Rss", 3) != 0) continue;
    char out[160];
    int n = std::snprintf(out, sizeof(out), "status %s\n", line);
    Trace(out, std::size_t(n));
  }
}

[[noreturn]] void EndProcess(int code) {
  TraceThreads();
  TraceStatus();
  char line[32];
  int n = std::snprintf(line, sizeof(line), "exit %d\n", code);
  Trace(line, std::size_t(n));
  using TExit = void (*)(int);
  reinterpret_cast<TExit>(dlsym(RTLD_NEXT, "_exit"))(code);
  __builtin_unreachable();
}

template <typename T>
T Next(const char* name) {
  return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int XMapWindow(Display* display, Window window) {
  static auto real = Next<int (*)(Display*, Window)>("XMapWindow");
  TraceEvent("map", MonotonicNanoseconds());
  return real(display, window);
}

void glXSwapBuffers(Display* display, GLXDrawable drawable) {
  static auto real = Next<void (*)(Display*, GLXDrawable)>("glXSwapBuffers");
  real(display, drawable);
  TraceEvent("swap", MonotonicNanoseconds());
  if (SwapLimit > 0 && ++Swaps >= SwapLimit) EndProcess(0);
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames) {
  static auto real = Next<snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t)>("snd_pcm_writei");
  static std::atomic<bool> fullSeen{false};
  const long long start = MonotonicNanoseconds();
  const bool first = !PcmSeen.exchange(true);
  if (first) TraceEvent("pcm", start);
  snd_pcm_sframes_t written = real(pcm, buffer, frames);
  const long long end = MonotonicNanoseconds();
  if (first) TraceEvent("pcm_first_done", end);
  // The first later write that has to wait for room: the device's buffer is full.
  if (!first && end - start > 5000000 && !fullSeen.exchange(true)) TraceEvent("pcm_full", start);
  return written;
}

void _exit(int code) { EndProcess(code); }

}  // extern "C"
