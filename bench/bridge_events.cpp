// Run by hand: xvfb-run <build>/bench/bridge_events [count]
// BENCH_BATCH_KB=<n> sets the batch bound (default: the program's own) to compare sizes.
// A worker thread emits `count` (default 200,000) "build:output" events of 100 bytes to
// a page whose listener counts them, once through the batched queue and once with one
// script evaluation per event; prints the time until the page counted all of them and
// the web process's memory (start, peak per run, after the burst).
#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/bindings.h"
#include "app/window_options.h"
#include "window/gtk_shell.h"

namespace {

using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

constexpr const char* kPage = R"(<!DOCTYPE html><html><body><p id="n">0</p><script>
let count = 0, target = -1;
window.bridge.on('bench:start', (n) => { count = 0; target = n; });
window.bridge.on('build:output', () => {
  if (++count === target) { document.getElementById('n').textContent = count; window.bridge.call('BenchDone', count); }
});
window.bridge.call('BenchReady');
</script></body></html>)";

std::atomic<kestrimor::Shell*> gShell{nullptr};
std::mutex gMutex;
std::condition_variable gDone;
long long gCounted = -1;
long long gCount = 200000;

// The WebKitWebProcess child of this process.
int WebProcessPid() {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  int found = -1;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid == getpid()) found = pid;
  }
  closedir(proc);
  return found;
}

long StatusKb(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

void ResetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct Run {
  double seconds = 0;
  size_t evaluations = 0;
  long peakKb = 0, afterKb = 0;
  bool complete = false;
};

Run Burst(kestrimor::Shell* shell, int pid, kestrimor::DeliveryMode mode) {
  kestrimor::SetDeliveryMode(mode);
  {
    std::lock_guard lock(gMutex);
    gCounted = -1;
  }
  ResetPeak(pid);
  shell->Emit("bench:start", gCount);
  const std::string pad(100, 'x');
  const size_t evaluationsBefore = kestrimor::DeliveryEvaluations();
  const auto start = Clock::now();
  for (long long i = 0; i < gCount; ++i) {
    std::string line = std::to_string(i) + " ";
    line += pad.substr(0, 100 - line.size());
    shell->Emit("build:output", line);
  }
  Run run;
  std::unique_lock lock(gMutex);
  run.complete = gDone.wait_for(lock, std::chrono::minutes(20), [] { return gCounted == gCount; });
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  lock.unlock();
  run.evaluations = kestrimor::DeliveryEvaluations() - evaluationsBefore;
  run.peakKb = StatusKb(pid, "VmHWM");
  // Give the page a moment to collect garbage once the burst is over.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  run.afterKb = StatusKb(pid, "VmRSS");
  return run;
}

void Bench() {
  kestrimor::Shell* shell = gShell.load();
  const int pid = WebProcessPid();
  const long startKb = StatusKb(pid, "VmRSS");
  const Run batched = Burst(shell, pid, kestrimor::DeliveryMode::kBatched);
  const Run perItem = Burst(shell, pid, kestrimor::DeliveryMode::kPerItem);
  std::printf("events: %lld x 100 bytes, web process %d, RSS at start %ld kB\n", gCount, pid, startKb);
  for (const auto& [name, run] :
       {std::pair{"batched queue", batched}, std::pair{"one evaluation per event", perItem}}) {
    std::printf("%-26s %8.3f s  %7zu evaluations  peak %7ld kB  RSS after %7ld kB%s\n", name, run.seconds,
                run.evaluations, run.peakKb, run.afterKb, run.complete ? "" : "  (INCOMPLETE)");
  }
  std::printf("speed-up: %.1fx\n", perItem.seconds / batched.seconds);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gCount = std::atoll(argv[1]);
  kestrimor::WindowOptions options;
  options.title = "bridge_events";
  options.onStartup = [](kestrimor::Shell* shell) { gShell.store(shell); };
  options.bindings = {
      {"BenchReady",
       [](const nlohmann::json&) -> kestrimor::CallResult {
         while (!gShell.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         std::thread(Bench).detach();
         return std::optional<ojson>{};
       }},
      {"BenchDone",
       [](const nlohmann::json& args) -> kestrimor::CallResult {
         std::lock_guard lock(gMutex);
         gCounted = args.at(0).get<long long>();
         gDone.notify_all();
         return std::optional<ojson>{};
       }},
  };
  kestrimor::ShellTuning tuning;
  tuning.pageHtml = kPage;
  if (const char* kb = std::getenv("BENCH_BATCH_KB"))
    tuning.maxBatchBytes = std::strtoull(kb, nullptr, 10) << 10;
  if (auto result = kestrimor::RunShell(options, tuning); !result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
