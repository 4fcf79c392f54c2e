#pragma once
// What a build tells whoever shows it: the window's page, the command line, the notice.
#include <string>
#include <string_view>

namespace kestrimor {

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
    while (!text.empty()) {
      const size_t end = text.find('\n');
      Line(std::string(text.substr(0, end)));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
  virtual void Progress(int percent) = 0;
  // Once per build, after its last line.
  virtual void Finished(const BuildOutcome& outcome) = 0;
};

}  // namespace kestrimor
