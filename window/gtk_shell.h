#pragma once
// The window shell: one GTK window holding the web view with the built-in page.
#include <cstddef>
#include <string>

#include "app/window_options.h"
#include "common/result.h"

namespace kestrimor {

// Knobs for benchmarks and tests; the program itself uses the defaults.
struct ShellTuning {
  // Upper bound of one batched script evaluation (a single larger item travels alone):
  // about 20,000 events of a log line, some 15 ms of the page's time to parse. Batches wait for
  // the page to take earlier ones, so a smaller bound makes a flood of events as slow as that
  // many frames.
  size_t maxBatchBytes = size_t{2} << 20;
  // When set, this page is shown instead of the built-in front end (same origin).
  std::string pageHtml;
};

// How queued replies and events reach the page. kPerItem (one evaluation per item,
// without waiting) exists only so the benchmark can compare against it.
enum class DeliveryMode { kBatched, kPerItem };
void SetDeliveryMode(DeliveryMode mode);
// Script evaluations made so far to deliver replies and events.
size_t DeliveryEvaluations();

// Runs until the window closes; the process then ends with status 0 straight from
// the window's destroy handler. Returns only with an error when the shell cannot start.
Status RunShell(const WindowOptions& options, const ShellTuning& tuning = {});

}  // namespace kestrimor
