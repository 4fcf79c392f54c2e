#pragma once
// What a build tells whoever shows it: the window's page, the command line, the notice.
#include <string>
#include <string_view>

namespace kestrimor {

// Calls each(line) for every line of `text`, lines that each end in a line feed (left out).
template <class Each>
void ForEachLine(std::string_view text, Each&& each) {
  for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1))
    each(text.substr(0, end));
}

enum class BuildResult { kSucceeded, kFailed, kCancelled };

struct BuildOutcome {
  BuildResult result = BuildResult::kFailed;
  // Why it failed or was cancelled; "" on success.
  std::string message;
  // The image the build wrote, when the script named one.
  std::string outputImage;
};

// Called from the build's own threads, in the order things happened; implementations hand the
// calls on to their own thread where they need one.
class BuildEvents {
 public:
  virtual ~BuildEvents() = default;
  // A line of the log (or a piece of a very long one), as the build wrote it.
  virtual void Line(const std::string& line) = 0;
  // Several lines at once, each ending in a line feed: what one read of the output brought.
  virtual void Lines(std::string_view text) {
    ForEachLine(text, [this](std::string_view line) { Line(std::string(line)); });
  }
  virtual void Progress(int percent) = 0;
  // Once per build, after its last line.
  virtual void Finished(const BuildOutcome& outcome) = 0;
};

}  // namespace kestrimor
