#pragma once
// The one way an error text names the system's reason.
#include <string>

namespace kestrimor {

// The system's text for an errno value ("No such file or directory").
std::string SystemErrorText(int error);
// "<operation> <path>: <reason>", as every failing file operation reports it.
std::string SystemError(const std::string& operation, const std::string& path, int error);

}  // namespace kestrimor
