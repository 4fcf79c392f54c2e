#pragma once
// What a terminal is given: the progress bar, text with its control characters shown, and
// standard output kept for the command's own output.
#include <cstdio>
#include <string>
#include <string_view>

namespace kestrimor {

// The progress as a terminal shows it: "[#####---...]  42%", kBarWidth marks wide.
inline constexpr int kBarWidth = 30;
std::string ProgressBar(int percent);

// Text from the build or the image as a terminal is given it: every byte of a control
// character shown as "\xHH" (C0 but tab and line feed, DEL, C1 written in UTF-8, and a lone
// byte 0x80-0x9F that a terminal not set for UTF-8 would take for C1), so that the text can
// neither move the cursor nor set the title nor reach the clipboard. The rest is kept.
std::string EscapeControls(std::string_view text);

// Standard output carries the command's own output alone: it is taken for it (the answer
// writes there), and what else the program prints there goes to standard error instead.
std::FILE* TakeStandardOutput();

}  // namespace kestrimor
