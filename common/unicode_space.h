#pragma once
// White space as the build script and the history query see it: the ASCII set plus the
// Unicode spaces (NEL, NBSP and the Zs/Zl/Zp characters), in UTF-8.
#include <cstddef>
#include <string_view>

namespace kestrimor {

// Length of the white-space character that starts at text[i], or 0.
size_t SpaceAt(std::string_view text, size_t i);
// Length of the white-space character that ends just before text[end], or 0.
size_t SpaceBefore(std::string_view text, size_t end);
// The text without white space at either end.
std::string_view TrimSpace(std::string_view text);
// True when the text is nothing but white space; invalid UTF-8 is not white space.
bool IsBlank(std::string_view text);

}  // namespace kestrimor
