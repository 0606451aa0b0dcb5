// Starts one program and measures it from outside with the operating system's own
// accounting: the monotonic time just before exec, the resident memory sampled from
// /proc/<pid>/status while it runs (peak of the whole and of its anonymous part), and
// the rusage that wait4 reports when it ends.
//
//   tolvane-bench-launch <result file> <sample interval ms> <output file> <program> [arguments...]
//
// The program's standard output and error go to the output file, each line behind the
// monotonic time (ns) at which it arrived, so that the steps of its start can be timed
// from its own log. TOLVANE_BENCH_PRELOAD becomes the program's LD_PRELOAD (and not
// the launcher's own).
//
// The result file gets lines "<key> <value>": exec_ns, end_ns, status, user_us,
// system_us, maxrss_kb, peak_rss_kb, peak_anon_kb, peak_file_kb, samples.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "BenchClock.hpp"

struct TMemory {
  long Rss = 0, Anon = 0, File = 0;
};

// The resident figures of /proc/<pid>/status in kB; false once the process is gone.
static bool ReadMemory(int status, TMemory& memory) {
  char text[8192];
  if (lseek(status, 0, SEEK_SET) != 0) return false;
  ssize_t n = read(status, text, sizeof(text) - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  auto field = [&](const char* name) {
    const char* at = std::strstr(text, name);
    return at ? std::atol(at + std::strlen(name)) : 0L;
  };
  memory.Rss = field("VmRSS:");
  memory.Anon = field("RssAnon:");
  memory.File = field("RssFile:");
  return true;
}

// Reads what the program wrote and logs each whole line behind the time it arrived;
// false at the end of the output.
static bool TakeOutput(int fd, std::string& pending, FILE* log) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof(buffer));
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  const long long when = MonotonicNanoseconds();
  pending.append(buffer, std::size_t(n));
  // The frames-per-second line ends with a carriage return: that ends a line too.
  std::size_t end;
  while ((end = pending.find_first_of("\r\n")) != std::string::npos) {
    std::fprintf(log, "%lld %s\n", when, pending.substr(0, end).c_str());
    pending.erase(0, end + 1);
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <result file> <sample interval ms> <output file> <program> [arguments...]\n",
                 argv[0]);
    return 2;
  }
  const int interval = std::atoi(argv[2]);
  int timing[2], output[2];
  if (pipe2(timing, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return 1;
  }
  FILE* log = std::fopen(argv[3], "w");
  if (log == nullptr) {
    std::perror(argv[3]);
    return 1;
  }

  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    if (const char* preload = std::getenv("TOLVANE_BENCH_PRELOAD")) setenv("LD_PRELOAD", preload, 1);
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    long long exec = MonotonicNanoseconds();
    if (write(timing[1], &exec, sizeof(exec)) != sizeof(exec)) _exit(126);
    execvp(argv[4], argv + 4);
    std::fprintf(stderr, "cannot run %s: %s\n", argv[4], std::strerror(errno));
    _exit(127);
  }
  close(timing[1]);
  close(output[1]);
  long long exec = 0;
  if (read(timing[0], &exec, sizeof(exec)) != sizeof(exec)) exec = 0;
  close(timing[0]);

  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/status", int(pid));
  int status = open(path, O_RDONLY | O_CLOEXEC);
  TMemory peak;
  long samples = 0;
  int code = 0;
  rusage usage{};
  std::string pending;
  bool outputOpen = true;
  const timespec pause{interval / 1000, (interval % 1000) * 1000000L};
  for (;;) {
    pid_t done = wait4(pid, &code, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      std::perror("wait4");
      return 1;
    }
    TMemory now;
    if (status >= 0 && ReadMemory(status, now)) {
      ++samples;
      if (now.Rss > peak.Rss) peak.Rss = now.Rss;
      if (now.Anon > peak.Anon) peak.Anon = now.Anon;
      if (now.File > peak.File) peak.File = now.File;
    }
    // Waits for output or for the next sample, whichever comes first.
    pollfd ready{output[0], POLLIN, 0};
    if (!outputOpen)
      nanosleep(&pause, nullptr);
    else if (poll(&ready, 1, interval) > 0)
      outputOpen = TakeOutput(output[0], pending, log);
  }
  long long end = MonotonicNanoseconds();
  while (outputOpen) outputOpen = TakeOutput(output[0], pending, log);
  if (!pending.empty()) std::fprintf(log, "%lld %s\n", MonotonicNanoseconds(), pending.c_str());
  std::fclose(log);
  close(output[0]);
  if (status >= 0) close(status);

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "exec_ns %lld\nend_ns %lld\n", exec, end);
  std::fprintf(out, "status %d\n", WIFEXITED(code) ? WEXITSTATUS(code) : 128 + WTERMSIG(code));
  std::fprintf(out, "user_us %lld\nsystem_us %lld\n",
               usage.ru_utime.tv_sec * 1000000LL + usage.ru_utime.tv_usec,
               usage.ru_stime.tv_sec * 1000000LL + usage.ru_stime.tv_usec);
  std::fprintf(out, "maxrss_kb %ld\npeak_rss_kb %ld\npeak_anon_kb %ld\npeak_file_kb %ld\nsamples %ld\n",
               usage.ru_maxrss, peak.Rss, peak.Anon, peak.File, samples);
  std::fclose(out);
  return 0;
}
