#pragma once
// The subcommands that work without a window: a build of a build.conf and an image's history,
// through the same back end as the window. Neither starts GTK, so no display is needed.
#include <string>
#include <string_view>
#include <vector>

namespace kestrimor {

// `kestrimor build [--config FILE] [--password-stdin]`: 0 on success, 1 on failure, 130 when
// cancelled (Ctrl-C), kUsageStatus for arguments it cannot read.
int RunBuildCommand(const std::vector<std::string>& operands);

// `kestrimor history [--password-stdin] IMAGE`: the history on standard output and 0, or the
// error on standard error and 1.
int RunHistoryCommand(const std::vector<std::string>& operands);

inline constexpr int kCancelledStatus = 130;

// The progress as a terminal shows it: "[#####---...]  42%", kBarWidth marks wide.
inline constexpr int kBarWidth = 30;
std::string ProgressBar(int percent);

// Text from the build or the image as a terminal is given it: every byte of a control
// character shown as "\xHH" (C0 but tab and line feed, DEL, C1 written in UTF-8, and a lone
// byte 0x80-0x9F that a terminal not set for UTF-8 would take for C1), so that the text can
// neither move the cursor nor set the title nor reach the clipboard. The rest is kept.
std::string EscapeControls(std::string_view text);

}  // namespace kestrimor
