/*
 * Turns the raw status of a wait call into readable text: a normal exit gives its number, a death
 * by signal a name from a fixed table, or the signal's number when the table lacks it.
 */
#include "pipeline/process/wait_status.h"

#include <signal.h>
#include <sys/wait.h>

namespace kestrimor {
namespace {

const char* SignalText(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    // SIGPOLL has the same number on Linux, so a case of its own would be a duplicate and not
    // compile.
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return nullptr;
  }
}

}  // namespace

std::string DescribeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    const char* name = SignalText(sig);
    // The null check comes first because std::string must not be built from nullptr. Signal 9
    // gives "signal: killed"; real-time signal 40 is not in the table and gives "signal: signal
    // 40".
    std::string text = "signal: " + (name ? std::string(name) : "signal " + std::to_string(sig));
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return text;
  }
  // Reached when the child stopped or continued rather than ended: a stop by signal 19 is status
  // 4991 on Linux, from 19 * 256 + 127.
  return "wait status " + std::to_string(waitStatus);
}

}  // namespace kestrimor
