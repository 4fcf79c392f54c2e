// How fast a build's output reaches the page: a script printing 200,000 lines of 100 bytes,
// timed from StartBuild to "build:complete", beside the same script writing to /dev/null,
// in the same run; and the program's peak memory.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "app/page_events.h"
#include "common/shell.h"
#include "pipeline/build_session.h"
#include "pipeline/build_tasks.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"

namespace fs = std::filesystem;
using namespace kestrimor;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the window: encodes every event as the bridge would, keeps nothing. Like the
// window with the program's page, no one listens for "build:output" (the page reads the log).
class BenchShell : public Shell {
 public:
  bool Listens(const std::string& event) const override { return event != "build:output"; }
  void Emit(const std::string&, const nlohmann::json& data) override {
    std::string encoded = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    bytes_ += encoded.size();
    ++events_;
  }
  void BuildFinished(const BuildOutcome&) override {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  Result<std::string> OpenFileDialog(const OpenDialogOptions&) override { return ""; }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions&) override {
    return std::vector<std::string>{};
  }
  Result<std::string> OpenDirectoryDialog(const OpenDialogOptions&) override { return ""; }

  void WaitDone() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    done_ = false;
    events_ = 0;
    bytes_ = 0;
  }
  long events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  long events_ = 0;
  size_t bytes_ = 0;
};

long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = argc > 1 ? fs::path(argv[1]) : fs::path(KESTRIMOR_SOURCE_DIR);
  const fs::path exeDir = fs::canonical("/proc/self/exe").parent_path();
  const fs::path script = exeDir / "shell" / "main.sh";
  fs::create_directories(script.parent_path());
  {
    // As fast as a writer gets (awk's buffered output, as bench/ui_log.mjs writes it), so the
    // time is the reading's and not bash's.
    std::ofstream out(script);
    out << "#!/usr/bin/env bash\n"
           "[ \"$1\" = \"-c\" ] && exit 0\n"
           "exec awk -v n=200000 'BEGIN { pad = sprintf(\"%81s\", \"\"); gsub(/ /, \"x\", pad); "
           "for (i = 1; i <= n; i++) printf \"flood line %07d %s\\n\", i, pad }'\n";
  }
  const fs::path tools = fs::temp_directory_path() / "kestrimor-bench-tools";
  fs::create_directories(tools);
  {
    std::ofstream whoami(tools / "whoami");
    whoami << "#!/bin/sh\necho root\n";
  }
  fs::permissions(tools / "whoami", fs::perms::owner_all);
  const std::string path =
      (source / "tests/fixtures/bin").string() + ":" + tools.string() + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  setenv("KESTRIMOR_FAKE_SUDO_PASSWORD", "bench", 1);
  // Each build saves its log; these go beside the fake tools, not into the user's state folder.
  setenv("XDG_STATE_HOME", (tools / "state").c_str(), 1);

  GetAnalytics().SetEnabled(false);
  BenchShell shell;
  PageBuildEvents events([&shell] { return &shell; });
  BuildSession session(events);
  if (!verifyAndStoreSudoPassword("bench")) {
    std::fprintf(stderr, "password not accepted\n");
    return 1;
  }

  const std::string alone = "printf 'bench\\n' | sudo -S bash '" + script.string() + "' >/dev/null 2>&1";
  // The same through a pipe into cat: what any reader of the output pays on this machine.
  const std::string piped =
      "printf 'bench\\n' | sudo -S bash '" + script.string() + "' 2>/dev/null | cat >/dev/null";
  std::vector<double> scriptTimes, pipeTimes, buildTimes;
  const long before = peakKiB();
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    if (std::system(alone.c_str()) != 0) return 1;
    scriptTimes.push_back(seconds(Clock::now() - t0));
    t0 = Clock::now();
    if (std::system(piped.c_str()) != 0) return 1;
    pipeTimes.push_back(seconds(Clock::now() - t0));

    shell.Reset();
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    t0 = Clock::now();
    if (!session.Start(BuildConfig{})) return 1;
    shell.WaitDone();
    buildTimes.push_back(seconds(Clock::now() - t0));
    waitForBuildTasks();
    getrusage(RUSAGE_SELF, &r1);
    const double cpu = static_cast<double>(r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec -
                                           r0.ru_stime.tv_sec) +
                       static_cast<double>(r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec -
                                           r0.ru_stime.tv_usec) /
                           1e6;
    std::printf(
        "round %d: script to /dev/null %.3f s, through a pipe to cat %.3f s, StartBuild to build:complete "
        "%.3f s (%ld events, program CPU %.3f s)\n",
        round + 1, scriptTimes.back(), pipeTimes.back(), buildTimes.back(), shell.events(), cpu);
  }
  const long peak = peakKiB();
  for (auto* times : {&scriptTimes, &pipeTimes, &buildTimes}) std::sort(times->begin(), times->end());
  const int mid = kRounds / 2;
  const BuildStatus status = session.GetStatus();
  std::printf("median: script %.3f s, piped %.3f s, build %.3f s; build/script %.2f, build/piped %.2f\n",
              scriptTimes[mid], pipeTimes[mid], buildTimes[mid], buildTimes[mid] / scriptTimes[mid],
              buildTimes[mid] / pipeTimes[mid]);
  std::printf("log %zu bytes; peak memory over the builds %ld KiB (before them %ld KiB)\n",
              status.Output.size(), peak, before);
  fs::remove_all(exeDir / "shell");
  fs::remove(exeDir / "build.conf");
  return status.Success ? 0 : 1;
}
