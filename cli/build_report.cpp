/*
 * Prints a build's output around a progress bar and hands the outcome to a waiting thread. The
 * writers hold mutex_ from erasing the bar to redrawing it, so text from different threads never
 * lands inside it. ClearBar and DrawBar take no lock themselves and rely on the caller's. Finished
 * stores the outcome, then wakes whoever polls doneFd_.
 */
#include "cli/build_report.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "cli/terminal.h"

namespace kestrimor {

// The counter starts at 0, so the descriptor is not readable until Finished adds to it.
BuildReport::BuildReport(std::FILE* out, bool terminal)
    : out_(out), terminal_(terminal), doneFd_(::eventfd(0, EFD_CLOEXEC)) {}

BuildReport::~BuildReport() {
  if (doneFd_ >= 0) ::close(doneFd_);
}

void BuildReport::Line(const std::string& line) {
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

void BuildReport::Lines(std::string_view text) {
  std::lock_guard lock(mutex_);
  ClearBar();
  if (terminal_) {
    ForEachLine(text, [this](std::string_view line) {
      const std::string shown = EscapeControls(line);
      std::fwrite(shown.data(), 1, shown.size(), out_);
      std::fputc('\n', out_);
    });
  } else {
    std::fwrite(text.data(), 1, text.size(), out_);
  }
  DrawBar();
  std::fflush(out_);
}

void BuildReport::Progress(int percent) {
  std::lock_guard lock(mutex_);
  // percent_ starts at -1, so a first report of 0 still gets through.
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

void BuildReport::Finished(const BuildOutcome& outcome) {
  {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
  }
  // Written after the outcome is stored, so a woken thread finds it set; an eventfd takes an
  // eight-byte integer.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(doneFd_, &one, sizeof one);
}

std::optional<BuildOutcome> BuildReport::Outcome() {
  std::lock_guard lock(mutex_);
  return outcome_;
}

void BuildReport::Note(const std::string& text) {
  std::lock_guard lock(mutex_);
  ClearBar();
  // Pushes the erased bar out before standard error is written, as the two streams have separate
  // buffers.
  std::fflush(out_);
  std::fprintf(stderr, "kestrimor: %s\n", text.c_str());
  std::fflush(stderr);
  DrawBar();
  std::fflush(out_);
}

void BuildReport::FinishBar() {
  std::lock_guard lock(mutex_);
  if (terminal_ && percent_ >= 0) std::fputc('\n', out_);
  // From here ClearBar and DrawBar do nothing until the next Progress, so a late line leaves the
  // finished bar alone.
  percent_ = -1;
  std::fflush(out_);
}

void BuildReport::ClearBar() {
  if (terminal_ && percent_ >= 0) std::fputs("\r\033[K", out_);
}

void BuildReport::DrawBar() {
  if (terminal_ && percent_ >= 0) std::fputs(ProgressBar(percent_).c_str(), out_);
}

}  // namespace kestrimor
