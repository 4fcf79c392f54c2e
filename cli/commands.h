#pragma once
// The subcommands that work without a window: a build of a build.conf and an image's history,
// through the same back end as the window. Neither starts GTK, so no display is needed.
#include <string>
#include <vector>

namespace kestrimor {

// `kestrimor build [--config FILE] [--password-stdin]`: 0 on success, 1 on failure, 130 when
// cancelled (Ctrl-C), kUsageStatus for arguments it cannot read.
int RunBuildCommand(const std::vector<std::string>& operands);

// `kestrimor history [--password-stdin] IMAGE`: the history on standard output and 0, or the
// error on standard error and 1.
int RunHistoryCommand(const std::vector<std::string>& operands);

inline constexpr int kCancelledStatus = 130;

}  // namespace kestrimor
