#pragma once
// Where a program named without a folder is found, as a shell would find it.
#include <optional>
#include <string>

namespace kestrimor {

// The executable file `name` names (a path when it holds a '/'), else the first one on PATH.
std::optional<std::string> FindOnPath(const std::string& name);

}  // namespace kestrimor
