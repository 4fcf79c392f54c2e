#include "cli/stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kestrimor {
namespace {

// A handler rather than blocked signals: libraries start threads of their own before main,
// and any of them may be the one a signal reaches.
std::atomic<bool> stopRequested{false};
int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  stopRequested.store(true);
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], "x", 1);
  errno = saved;
}

}  // namespace

void CatchStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    // Started in the background with interrupts ignored, as a shell does: they stay ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

bool StopRequested() { return stopRequested.load(); }
int StopSignalFd() { return stopPipe[0]; }

void DrainStopSignals() {
  char drained[64];
  while (::read(stopPipe[0], drained, sizeof drained) > 0) {
  }
}

}  // namespace kestrimor
