#include "app/terminal_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "app/command_line.h"
#include "app/language_tables.h"
#include "app/settings.h"
#include "common/secret.h"
#include "common/system_error.h"
#include "pipeline/build_session.h"
#include "pipeline/build_tasks.h"
#include "pipeline/elevation.h"
#include "pipeline/history.h"
#include "pipeline/install_layout.h"

namespace kestrimor {

namespace {

constexpr const char* kBuildUsage = "Usage: kestrimor build [--config FILE] [--password-stdin]\n";
constexpr const char* kHistoryUsage = "Usage: kestrimor history [--password-stdin] IMAGE\n";

// sudo forgets its credentials after a few minutes of quiet; a long build refreshes them
// this often so that its cleanup and force stop still pass.
constexpr int kRefreshMs = 60 * 1000;

struct Options {
  std::optional<std::string> config;
  bool passwordStdin = false;
  std::vector<std::string> operands;
  std::string error;
};

Options ReadOptions(const std::vector<std::string>& args, bool takesConfig) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--password-stdin") {
      options.passwordStdin = true;
    } else if (takesConfig && (arg == "--config" || arg.starts_with("--config="))) {
      if (arg == "--config") {
        if (i + 1 >= args.size()) {
          options.error = "--config needs the path of a build.conf";
          return options;
        }
        options.config = args[++i];
      } else {
        options.config = arg.substr(9);
      }
      if (options.config->empty()) {
        options.error = "--config needs the path of a build.conf";
        return options;
      }
    } else if (arg == "--") {
      options.operands.insert(options.operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (arg.starts_with('-') && arg != "-") {
      options.error = "unknown option: " + arg;
      return options;
    } else {
      options.operands.push_back(arg);
    }
  }
  return options;
}

int UsageError(const std::string& command, const std::string& error, const char* usage) {
  std::fprintf(stderr, "kestrimor %s: %s\n%s", command.c_str(), error.c_str(), usage);
  return kUsageStatus;
}

// The path made absolute with symbolic links resolved: the build script runs in its own
// folder and wants absolute paths.
Result<std::string> AbsolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return Err(path + ": " + SystemErrorText(errno));
  return std::string(resolved);
}

// One line from standard input, without its line feed, read a byte at a time so nothing after it
// is taken from whoever feeds the rest.
std::optional<std::string> ReadPasswordLine() {
  std::string line;
  char c;
  bool any = false;
  while (true) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!any) return std::nullopt;
  return line;
}

// Without --password-stdin sudo asks in its own way (on the terminal, or not at all), and the
// program never holds the password.
Status PrepareElevation(bool passwordStdin) {
  if (passwordStdin) {
    std::optional<std::string> password = ReadPasswordLine();
    if (!password || password->empty()) return Err("no password on standard input");
    auto stored = verifyAndStoreSudoPassword(*password);
    WipeString(*password);
    if (!stored) return Err("sudo did not accept the password");
    return {};
  }
  setSudoAuth(SudoAuth::kSudoAsks);
  if (auto done = authenticateSudo(); !done) return Err("sudo refused: " + done.error());
  return {};
}

// Log lines and progress on standard output, from whichever thread the build reports on. On a
// terminal the lines are escaped and the bar is this program's own; through a pipe or into a
// file every byte passes as the build wrote it.
class BuildReport {
 public:
  BuildReport(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  void Line(const std::string& line) {
    std::lock_guard lock(mutex_);
    ClearBar();
    if (terminal_) {
      const std::string shown = EscapeControls(line);
      std::fwrite(shown.data(), 1, shown.size(), out_);
    } else {
      std::fwrite(line.data(), 1, line.size(), out_);
    }
    std::fputc('\n', out_);
    DrawBar();
    std::fflush(out_);
  }

  void Progress(int percent) {
    std::lock_guard lock(mutex_);
    if (percent == percent_) return;
    percent_ = percent;
    if (terminal_) {
      ClearBar();
      DrawBar();
    } else {
      std::fprintf(out_, "[progress] %d%%\n", percent);
    }
    std::fflush(out_);
  }

  // A message of the program's own, on standard error.
  void Note(const std::string& text) {
    std::lock_guard lock(mutex_);
    ClearBar();
    std::fflush(out_);
    std::fprintf(stderr, "kestrimor: %s\n", text.c_str());
    std::fflush(stderr);
    DrawBar();
    std::fflush(out_);
  }

  // Leaves the bar where it stands, on a line of its own.
  void Finish() {
    std::lock_guard lock(mutex_);
    if (terminal_ && percent_ >= 0) std::fputc('\n', out_);
    percent_ = -1;
    std::fflush(out_);
  }

 private:
  void ClearBar() {
    if (terminal_ && percent_ >= 0) std::fputs("\r\033[K", out_);
  }
  void DrawBar() {
    if (terminal_ && percent_ >= 0) std::fputs(ProgressBar(percent_).c_str(), out_);
  }

  std::FILE* const out_;
  const bool terminal_;
  std::mutex mutex_;
  int percent_ = -1;  // none shown yet
};

// The end of the build as "build:complete" told it.
struct Outcome {
  std::mutex mutex;
  std::optional<nlohmann::json> data;
  int doneFd = ::eventfd(0, EFD_CLOEXEC);

  Outcome() = default;
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome() {
    if (doneFd >= 0) ::close(doneFd);
  }
  void Set(const nlohmann::json& outcome) {
    {
      std::lock_guard lock(mutex);
      data = outcome;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(doneFd, &one, sizeof one);
  }
};

// Standard output carries the command's own output alone: it is taken for it, and what else
// the program prints there (the usage reports' notes) goes to standard error instead.
std::FILE* TakeStandardOutput() {
  const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return stdout;
  std::FILE* out = ::fdopen(fd, "w");
  if (!out) {
    ::close(fd);
    return stdout;
  }
  std::fflush(stdout);
  ::dup2(2, 1);
  return out;
}

// Ctrl-C, a closed terminal and a plain kill are noted here and taken by the main thread
// through the pipe. A handler rather than blocked signals: libraries start threads of their
// own before main, and any of them may be the one a signal reaches.
std::atomic<bool> stopRequested{false};
int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  stopRequested.store(true);
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], "x", 1);
  errno = saved;
}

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

}  // namespace

std::string ProgressBar(int percent) {
  percent = std::clamp(percent, 0, 100);
  const int filled = percent * kBarWidth / 100;
  char number[8];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(kBarWidth - filled), '-') + "] " + number;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  };
  auto continuation = [&text](size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
        escape(c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t length = c >= 0xC2 && c < 0xE0   ? 2
                          : c >= 0xE0 && c < 0xF0 ? 3
                          : c >= 0xF0 && c < 0xF5 ? 4
                                                  : 0;
    bool whole = length > 0;
    for (size_t k = 1; whole && k < length; ++k) whole = continuation(i + k);
    if (!whole) {
      // No UTF-8 here: a lone byte of the C1 range is escaped, any other kept.
      if (c < 0xA0)
        escape(c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xC2 && second < 0xA0) {
      escape(c);
      escape(second);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

int RunBuildCommand(const std::vector<std::string>& operands) {
  const Options options = ReadOptions(operands, true);
  if (!options.error.empty()) return UsageError("build", options.error, kBuildUsage);
  if (!options.operands.empty())
    return UsageError("build", "unexpected argument: " + options.operands.front(), kBuildUsage);

  // Ctrl-C, a closed terminal and a plain kill cancel the build as the window's Cancel does.
  // Children start with the default handling again.
  CatchStopSignals();
  // A reader that went away (`| head`) costs the output, never the build and its cleanup.
  ::signal(SIGPIPE, SIG_IGN);
  std::FILE* out = TakeStandardOutput();

  Settings settings;
  settings.Load();  // the user's choice about usage reports holds here too

  std::string confPath = options.config ? *options.config : buildConfPath();
  if (confPath.empty()) {
    std::fprintf(stderr, "kestrimor: %s\n", kNoConfigFolder);
    return 1;
  }
  auto absolute = AbsolutePath(confPath);
  if (!absolute) {
    std::fprintf(stderr, "kestrimor: build.conf not found: %s\n", absolute.error().c_str());
    return 1;
  }

  if (auto ready = PrepareElevation(options.passwordStdin); !ready) {
    if (stopRequested.load()) return kCancelledStatus;
    std::fprintf(stderr, "kestrimor: %s\n", ready.error().c_str());
    return 1;
  }
  if (stopRequested.load()) return kCancelledStatus;

  BuildReport report(out, ::isatty(::fileno(out)) == 1);
  Outcome outcome;
  BuildSession session([&report, &outcome](const std::string& event, const nlohmann::json& data) {
    if (event == "build:output" && data.is_string())
      report.Line(data.get<std::string>());
    else if (event == "build:progress" && data.is_number_integer())
      report.Progress(data.get<int>());
    else if (event == "build:complete")
      outcome.Set(data);
  });
  if (auto started = session.StartFromFile(*absolute); !started) {
    std::fprintf(stderr, "kestrimor: %s\n", started.error().c_str());
    return 1;
  }

  bool cancelling = false;
  while (true) {
    pollfd fds[2] = {{stopPipe[0], POLLIN, 0}, {outcome.doneFd, POLLIN, 0}};
    int ready = ::poll(fds, 2, sudoAuth() == SudoAuth::kSudoAsks ? kRefreshMs : -1);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      (void)refreshSudoCredentials();
      continue;
    }
    if (fds[1].revents) break;
    if (fds[0].revents) {
      char drained[64];
      while (::read(stopPipe[0], drained, sizeof drained) > 0) {
      }
      if (!cancelling) {
        cancelling = true;
        report.Note("cancelling the build");
        (void)session.Cancel();
      }
    }
  }
  // The cleanup run of a cancel and the force stops still go on; the saved log ends with them.
  waitForBuildTasks();
  report.Finish();

  nlohmann::json data;
  {
    std::lock_guard lock(outcome.mutex);
    if (outcome.data) data = *outcome.data;
  }
  if (data.value("status", "") == "success") {
    if (const std::string log = session.LogPath(); !log.empty())
      std::fprintf(stderr, "kestrimor: build log saved to %s\n", log.c_str());
    return 0;
  }
  const std::string message = data.value("message", "");
  if (!session.LogPath().empty())
    std::fprintf(stderr, "kestrimor: build log saved to %s\n", session.LogPath().c_str());
  if (message == kBuildCancelledMessage) {
    std::fprintf(stderr, "kestrimor: build cancelled\n");
    return kCancelledStatus;
  }
  std::fprintf(stderr, "kestrimor: build failed: %s\n", message.c_str());
  return 1;
}

int RunHistoryCommand(const std::vector<std::string>& operands) {
  const Options options = ReadOptions(operands, false);
  if (!options.error.empty()) return UsageError("history", options.error, kHistoryUsage);
  if (options.operands.size() != 1)
    return UsageError("history", options.operands.empty() ? "no image given" : "more than one image given",
                      kHistoryUsage);

  auto image = AbsolutePath(options.operands.front());
  if (!image) {
    std::fprintf(stderr, "kestrimor: %s\n", image.error().c_str());
    return 1;
  }
  std::FILE* out = TakeStandardOutput();
  Settings settings;
  settings.Load();
  if (auto ready = PrepareElevation(options.passwordStdin); !ready) {
    std::fprintf(stderr, "kestrimor: %s\n", ready.error().c_str());
    return 1;
  }
  ImageHistory history([&settings] { return BackEndText("no_version_info", settings.Language()); });
  auto text = history.View(*image);
  if (!text) {
    // A failed run's error carries the script's output.
    const std::string error = ::isatty(2) == 1 ? EscapeControls(text.error()) : text.error();
    std::fprintf(stderr, "kestrimor: %s\n", error.c_str());
    return 1;
  }
  // The image's text reaches a terminal escaped, a pipe or a file as it is.
  const std::string shown = ::isatty(::fileno(out)) == 1 ? EscapeControls(*text) : *text;
  std::fwrite(shown.data(), 1, shown.size(), out);
  if (shown.empty() || shown.back() != '\n') std::fputc('\n', out);
  std::fflush(out);
  return 0;
}

}  // namespace kestrimor
