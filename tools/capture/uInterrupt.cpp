#include "uInterrupt.hpp"

#include <signal.h>

#include <csignal>

#include "uCaptureOptions.hpp"

static volatile sig_atomic_t Interrupted = 0;

static void NoteInterrupt(int) { Interrupted = 1; }

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool InterruptRequested() { return Interrupted != 0; }

void StopWhenInterrupted() {
  if (Interrupted) throw ECaptureError("interrupted", 130);
}
