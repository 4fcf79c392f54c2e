#pragma once
// The image history query: the build script's history run for one image, minus its
// "[INFO]" lines.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrimor {

// The history text of a history run's collected output: its lines without the "[INFO]" ones;
// nothing when only white space (Unicode spaces too) is left.
std::optional<std::string> historyFromOutput(std::string_view output);

class ImageHistory {
 public:
  // `noVersionText` answers, in the page's language, the text for an image without history.
  explicit ImageHistory(std::function<std::string()> noVersionText);

  Result<std::string> View(const std::string& isoPath);

 private:
  const std::function<std::string()> noVersionText_;
};

}  // namespace kestrimor
