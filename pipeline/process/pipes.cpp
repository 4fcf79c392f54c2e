/*
 * Writes to a descriptor so that a vanished reader shows up as an EPIPE error instead of a SIGPIPE
 * that could end the process; a loop on top carries on after partial writes.
 */
#include "pipeline/process/pipes.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace kestrimor {

ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, oldSet, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  // The failed write left a SIGPIPE pending, which would be delivered once the old mask returns,
  // so it is consumed first. One pending beforehand is not ours and stays.
  if (n < 0 && err == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  errno = err;
  return n;
}

void WriteAllNoSigpipe(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = WriteNoSigpipe(fd, data.data(), data.size());
    if (n <= 0) return;  // the reader went away: what is left has nowhere to go
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kestrimor
