// Ctrl-C and SIGTERM handling for the example programs: BlockStopSignals on
// the main thread before any other thread starts (threads inherit the mask,
// so only the waiting thread sees the signals), then WaitStopSignal there.
#pragma once

#include <signal.h>
#include <time.h>

inline void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that goes away must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

// Waits up to ms (negative: without limit) for SIGINT or SIGTERM: the signal
// number, or 0 when the time ran out.
inline int WaitStopSignal(long ms) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig;
    if (ms < 0) {
      sig = sigwaitinfo(&set, nullptr);
    } else {
      struct timespec span = {ms / 1000, (ms % 1000) * 1000000L};
      sig = sigtimedwait(&set, nullptr, &span);
    }
    if (sig > 0) return sig;
    if (ms >= 0) return 0;  // time ran out (or interrupted: the caller loops)
  }
}
