#pragma once
// How a child's ending is told: "exit status 3", "signal: interrupt", "signal: killed" ...
#include <string>

namespace kestrimor {

std::string DescribeWaitStatus(int waitStatus);

}  // namespace kestrimor
