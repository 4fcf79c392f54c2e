// The program with a few extra bindings that only the end-to-end tests use: a call
// that blocks until another releases it, event bursts, odd texts and failures.
// Built as tests/kestrimor-test; the shipped kestrimor never has these.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "app/app.h"
#include "app/bindings.h"
#include "app/window_options.h"
#include "window/gtk_shell.h"

namespace {

using kestrimor::CallResult;
using kestrimor::Err;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::atomic<kestrimor::Shell*> gShell{nullptr};
std::mutex gMutex;
std::condition_variable gReleased;
std::map<std::string, bool> gGates;

std::string Text(const json& args, size_t i) {
  return args.is_array() && args.size() > i && args[i].is_string() ? args[i].get<std::string>()
                                                                   : std::string();
}

long long Number(const json& args, size_t i, long long fallback) {
  return args.is_array() && args.size() > i && args[i].is_number_integer() ? args[i].get<long long>()
                                                                           : fallback;
}

CallResult NeedShell() { return Err("start-up hook has not run yet"); }

std::vector<kestrimor::Binding> TestBindings() {
  return {
      {"TestBlock",
       [](const json& args) -> CallResult {
         const std::string key = Text(args, 0);
         std::unique_lock lock(gMutex);
         if (!gReleased.wait_for(lock, std::chrono::seconds(30), [&] { return gGates[key]; })) {
           return Err("timed out waiting for " + key);
         }
         return std::optional<ojson>(ojson("released " + key));
       }},
      {"TestRelease",
       [](const json& args) -> CallResult {
         std::lock_guard lock(gMutex);
         gGates[Text(args, 0)] = true;
         gReleased.notify_all();
         return std::optional<ojson>{};
       }},
      // Emits `count` events of about `size` bytes from this call's worker thread,
      // then answers; the answer must reach the page after every one of them.
      {"TestEmitBurst",
       [](const json& args) -> CallResult {
         kestrimor::Shell* shell = gShell.load();
         if (!shell) return NeedShell();
         const long long count = Number(args, 0, 1000);
         const long long size = Number(args, 1, 100);
         std::string event = Text(args, 2);
         if (event.empty()) event = "build:output";
         for (long long i = 0; i < count; ++i) {
           std::string line = std::to_string(i) + " ";
           if (static_cast<long long>(line.size()) < size) line.append(size - line.size(), 'x');
           shell->Emit(event, line);
         }
         return std::optional<ojson>(ojson(count));
       }},
      // Texts that must survive the trip to the page as they are (invalid bytes as U+FFFD).
      {"TestEmitSamples",
       [](const json&) -> CallResult {
         kestrimor::Shell* shell = gShell.load();
         if (!shell) return NeedShell();
         const std::vector<json> samples = {
             "bad \xff\xfe bytes",
             "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph",
             "</script><script>window.__injected = 1</script>",
             "quote \" backslash \\ newline \n tab \t",
             "中文 ✓ 😀",
             json{{"status", "failed"}, {"message", "bad \xc3"}},
             42,
             json(nullptr),
         };
         for (const json& sample : samples) shell->Emit("test:sample", sample);
         return std::optional<ojson>(ojson(samples.size()));
       }},
      {"TestFail", [](const json& args) -> CallResult { return Err(Text(args, 0)); }},
      {"TestThrow", [](const json& args) -> CallResult { throw std::runtime_error(Text(args, 0)); }},
      {"TestEcho",
       [](const json& args) -> CallResult { return std::optional<ojson>(ojson::parse(args.dump())); }},
  };
}

}  // namespace

int main() {
  static kestrimor::App app;
  kestrimor::WindowOptions options;
  options.onStartup = [](kestrimor::Shell* shell) {
    gShell.store(shell);
    app.startup(shell);
  };
  options.bindings = kestrimor::MakeBindings(app);
  for (auto& binding : TestBindings()) options.bindings.push_back(std::move(binding));
  if (auto result = kestrimor::RunShell(options); !result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
  }
  return 0;
}
