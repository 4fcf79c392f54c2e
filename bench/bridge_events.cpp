// Run by hand: xvfb-run <build>/bench/bridge_events [count]
// BENCH_BATCH_KB=<n> sets the batch bound (default: the program's own) to compare sizes.
// A worker thread logs `count` (default 200,000) lines of 100 bytes for a bare page, four ways:
//   read by the page  the program's own road: the lines go into the log a read (64 KiB) at a
//                     time, "build:log" says so once per read, and the page reads the last
//                     screenful by GetBuildLog after each frame, until it holds the last line;
//                     it shows the count and the last line, so the figure is the delivery;
//   read and drawn    the same, the page showing the whole screenful each time: a bare page's
//                     drawing of 120 lines, which an answer waits behind in the web process;
//   batched queue     each line a "build:output" event to a listener that counts them;
//   one evaluation    the same, one script evaluation per event.
// It prints the time until the page had everything it asked for, and the web process's
// memory (start, peak per run, after the burst); and bench/ui_log.mjs's script alone, in the
// same run, to set the page's road against. The first run takes the log's memory fresh from
// the system, as a program's first build does; the runs after it may get back what it freed,
// so set their hand-over times against each other, not against the first.
#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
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
#include "app/page_events.h"
#include "app/window_options.h"
#include "pipeline/build_output.h"
#include "window/gtk_shell.h"

namespace {

using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

constexpr const char* kPage = R"(<!DOCTYPE html><html><body><p id="n">0</p><script>
let count = 0, target = -1, draw = false;
window.bridge.on('bench:start', (start) => { count = 0; target = start.n; draw = start.draw; });
// Listened to only for the runs that send each line: a listener makes the program send them.
window.bridge.on('bench:push', () => window.bridge.on('build:output', () => {
  if (++count === target) { document.getElementById('n').textContent = count; window.bridge.call('BenchDone', count); }
}));
// The page's road: one read at a time, again after the next frame while notices came.
let reading = false, again = false;
function read() {
  if (reading) { again = true; return; }
  reading = true;
  window.bridge.call('GetBuildLog', -1, 120).then((slice) => {
    const last = slice.lines[slice.lines.length - 1];
    document.getElementById('n').textContent = draw ? slice.lines.join('\n') : slice.total + ': ' + last;
    if (slice.total === target && last.startsWith(String(target - 1) + ' ')) {
      window.bridge.call('BenchDone', slice.total);
    }
    requestAnimationFrame(() => { reading = false; if (again) { again = false; read(); } });
  });
}
window.bridge.on('build:log', read);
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

// The log the page reads, as the program keeps it.
std::mutex gLogMutex;
kestrimor::BoundedLog gLog;
kestrimor::PageBuildEvents gEvents{[] { return gShell.load(); }};

struct Run {
  double seconds = 0;
  double producing = 0;  // until the last line was handed over
  size_t evaluations = 0;
  long peakKb = 0, afterKb = 0;
  bool complete = false;
};

// The script alone, as bench/ui_log.mjs runs it: the same count of 100-byte lines written to
// /dev/null by awk (median of 3). The page's road is set against it, in the same run.
double ScriptAlone() {
  const std::string command =
      "awk -v n=" + std::to_string(gCount) +
      " 'BEGIN { pad = sprintf(\"%81s\", \"\"); gsub(/ /, \"x\", pad); for (i = 1; i <= n; i++) "
      "printf \"flood line %07d %s\\n\", i, pad }' >/dev/null";
  double times[3];
  for (double& t : times) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "the script alone failed\n");
    t = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::sort(std::begin(times), std::end(times));
  return times[1];
}

Run Burst(kestrimor::Shell* shell, int pid, kestrimor::DeliveryMode mode, bool pull, bool draw = false) {
  kestrimor::SetDeliveryMode(mode);
  {
    std::lock_guard lock(gLogMutex);
    gLog.Clear();
  }
  {
    std::lock_guard lock(gMutex);
    gCounted = -1;
  }
  ResetPeak(pid);
  shell->Emit("bench:start", nlohmann::json{{"n", gCount}, {"draw", draw}});
  const std::string pad(100, 'x');
  const size_t evaluationsBefore = kestrimor::DeliveryEvaluations();
  const auto start = Clock::now();
  // The program's reader logs what one read of the pipe brought (up to 64 KiB) at once.
  std::string chunk;
  auto handOver = [&chunk] {
    {
      std::lock_guard lock(gLogMutex);
      gLog.AppendLines(chunk);
    }
    gEvents.Lines(chunk);
    chunk.clear();
  };
  for (long long i = 0; i < gCount; ++i) {
    std::string line = std::to_string(i) + " ";
    line += pad.substr(0, 100 - line.size());
    if (pull) {
      chunk += line;
      chunk += '\n';
      if (chunk.size() + 101 > 64 * 1024) handOver();
    } else {
      shell->Emit("build:output", line);
    }
  }
  if (!chunk.empty()) handOver();
  Run run;
  run.producing = std::chrono::duration<double>(Clock::now() - start).count();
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
  const double alone = ScriptAlone();
  const Run read = Burst(shell, pid, kestrimor::DeliveryMode::kBatched, true);
  const Run drawn = Burst(shell, pid, kestrimor::DeliveryMode::kBatched, true, true);
  shell->Emit("bench:push", true);
  for (int i = 0; i < 500 && !shell->Listens("build:output"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Run batched = Burst(shell, pid, kestrimor::DeliveryMode::kBatched, false);
  const Run perItem = Burst(shell, pid, kestrimor::DeliveryMode::kPerItem, false);
  std::printf("lines: %lld x 100 bytes, web process %d, RSS at start %ld kB\n", gCount, pid, startKb);
  for (const auto& [name, run] :
       {std::pair{"read by the page", read}, std::pair{"read and drawn", drawn},
        std::pair{"batched queue", batched}, std::pair{"one evaluation per event", perItem}}) {
    std::printf(
        "%-26s %8.3f s (lines handed over in %.3f s)  %7zu evaluations  peak %7ld kB  RSS after %7ld kB%s\n",
        name, run.seconds, run.producing, run.evaluations, run.peakKb, run.afterKb,
        run.complete ? "" : "  (INCOMPLETE)");
  }
  std::printf("the script alone %.3f s; read by the page %.2fx the script alone, read and drawn %.2fx\n",
              alone, read.seconds / alone, drawn.seconds / alone);
  std::printf("batched vs one evaluation: %.1fx; read vs batched: %.1fx\n", perItem.seconds / batched.seconds,
              batched.seconds / read.seconds);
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
      {"GetBuildLog",
       [](const nlohmann::json&) -> kestrimor::CallResult {
         gEvents.LogRead();
         std::lock_guard lock(gLogMutex);
         const uint64_t total = gLog.TotalLines();
         const uint64_t from = total - std::min<uint64_t>(total, 120);
         return std::optional<ojson>(
             ojson{{"total", total}, {"from", from}, {"lines", gLog.Lines(from, 120, 1 << 20)}});
       }},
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
