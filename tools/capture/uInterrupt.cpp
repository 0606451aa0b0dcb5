#include "uInterrupt.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include "uCaptureOptions.hpp"

static volatile sig_atomic_t Interrupted = 0;
static volatile sig_atomic_t EndAtOnce = 0;
static void (*volatile CleanUpAtOnce)() = nullptr;

static constexpr char InterruptedLine[] = "tolvane-capture: interrupted; no video was written\n";

static void NoteInterrupt(int signal) {
  Interrupted = 1;
  if (!EndAtOnce) return;
  const int savedErrno = errno;
  // The main thread ends the process: the engine's file unit holds signals back on it
  // while a temporary file has a name, and the signal then waits there until the name is
  // gone. A signal that another thread took goes on to it.
  if (pid_t(syscall(SYS_gettid)) != getpid()) {
    syscall(SYS_tgkill, getpid(), getpid(), signal);
    errno = savedErrno;
    return;
  }
  if (CleanUpAtOnce) CleanUpAtOnce();
  const ssize_t written = write(2, InterruptedLine, sizeof(InterruptedLine) - 1);
  (void)written;
  _exit(130);
}

TInterruptsEndAtOnce::TInterruptsEndAtOnce(void (*cleanUp)()) {
  CleanUpAtOnce = cleanUp;
  EndAtOnce = 1;
  // One that came before: the capture ends the usual way.
  if (Interrupted) {
    EndAtOnce = 0;
    StopWhenInterrupted();
  }
}

TInterruptsEndAtOnce::~TInterruptsEndAtOnce() { EndAtOnce = 0; }

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // SIGQUIT too: its default end (a core dump) would leave ffmpeg finishing the file.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool InterruptRequested() { return Interrupted != 0; }

void StopWhenInterrupted() {
  if (Interrupted) throw ECaptureError("interrupted", 130);
}

std::thread StartThreadWithoutSignals(std::function<void()> work) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread thread(std::move(work));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
  } catch (const std::system_error& error) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw ECaptureError(std::string("cannot start a thread of the capture: ") + error.what());
  }
}
