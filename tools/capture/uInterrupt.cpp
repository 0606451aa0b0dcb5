#include "uInterrupt.hpp"

#include <signal.h>

#include <csignal>
#include <string>
#include <system_error>

#include "uCaptureOptions.hpp"

static volatile sig_atomic_t Interrupted = 0;

static void NoteInterrupt(int) { Interrupted = 1; }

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
