#pragma once
// Whole-file reading and writing: the one read loop and the one write loop.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrimor {

// Appends everything left on `fd` to `out`; answers 0, the errno of a failed read, or
// EFBIG once `out` would grow past maxBytes. Interrupted reads are retried.
int ReadAll(int fd, std::string& out, size_t maxBytes);
// Writes all of `data`; answers 0 or the errno of a failed write.
int WriteAll(int fd, std::string_view data);

// The whole content of a regular file, or nullopt when it cannot be read or is
// larger than maxBytes.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes);

// Replaces `path` (or, when it is a symbolic link, the file it points to) through a
// temporary file beside it and a rename, keeping the old file's permission bits
// (0644 for a new file). On failure the old file is left as it was and the error
// names the operation, the path and the system's reason.
Status ReplaceFile(const std::string& path, const std::string& content);

}  // namespace kestrimor
