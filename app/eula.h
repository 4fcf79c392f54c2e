#pragma once
// The licence-agreement text that ships beside the executable.
#include <string>

namespace kestrimor {

// The licence text for an executable at `executablePath`: docs/EULA beside it, else
// docs/EULA one folder up; "" when neither can be read.
std::string FindEULA(const std::string& executablePath);

// The text for the running program; "" when it cannot be found.
std::string EULAText();

}  // namespace kestrimor
