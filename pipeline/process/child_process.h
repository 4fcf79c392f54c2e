#pragma once
// The one child-process launcher: the build runner, cancellation, the history query and
// password checks all start children through it.
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kestrimor {

struct ProcessSpec {
  std::string program;                          // looked up on PATH when it holds no '/'
  std::vector<std::string> args;                // without argv[0]
  std::string workdir;                          // "" keeps the parent's
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt inherits
  // Written to the child's standard input, which is then closed; nullopt inherits stdin.
  std::optional<std::string> stdinData;
  bool newProcessGroup = false;  // child leads a group whose id is its pid
  // Instead of stdinData: `text` goes to standard input only once the child has written
  // `prompt` on its standard error, and standard input is closed then (or when stderr ends).
  // The prompt is cut out of stderr; everything else passes on to where stderr goes.
  struct PromptAnswer {
    std::string prompt;
    std::string text;
  };
  std::optional<PromptAnswer> answerOnPrompt;
};

// How the child's stdout/stderr are connected.
enum class Output {
  Inherit,
  Pipe,      // a pipe per stream, read through StdoutFd()/StderrFd()
  Combined,  // stdout and stderr share one pipe, read through StdoutFd()
};

class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Error text is the system's ("fork/exec <path>: No such file or directory" style).
  static Result<std::shared_ptr<ChildProcess>> Start(const ProcessSpec& command, Output output);

  pid_t Pid() const { return pid_; }
  // Read ends owned by the child object; -1 when not piped. Close them with CloseStdout/CloseStderr
  // or let the destructor do it.
  int StdoutFd() const { return stdoutFd_; }
  int StderrFd() const { return stderrFd_; }
  void CloseStdout();
  void CloseStderr();

  // Signals reach the child only while it has not been reaped, so a recycled pid is never hit.
  bool Signal(int sig);       // the child alone
  bool SignalGroup(int sig);  // its process group (the child must have been started as group leader)
  // Runs `work` unless the child has been reaped, holding off the reaping meanwhile, so the
  // pid and group id still name this child and its group.
  template <class Work>
  void WhileUnreaped(Work&& work) {
    std::lock_guard lock(mutex_);
    if (!reaped_ && pid_ > 0) work();
  }

  // Blocks until the child ends and reaps it (safe to call once; later calls answer the same).
  // Answers nothing on exit status 0, else "exit status N" or "signal: interrupt" / "signal: killed" ...
  Status Wait();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  bool groupLeader_ = false;
  std::mutex mutex_;
  std::condition_variable waited_;
  bool waiting_ = false;  // one thread waits on the pid, later callers wait for its answer
  bool reaped_ = false;
  std::optional<Status> result_;
};

struct CollectedRun {
  std::string output;  // stdout and stderr together, as the child wrote them
  Status status;       // start failure text, or the ending as ChildProcess::Wait answers it
};

// Starts the child with combined output, reads it all and waits.
CollectedRun RunCollected(const ProcessSpec& command);

// Overwrites the password copy that a command carries for its standard input or its prompt.
void wipeInput(ProcessSpec& command);

}  // namespace kestrimor
