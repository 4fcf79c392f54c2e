#pragma once
// How a subcommand gets past sudo.
#include "common/result.h"

namespace kestrimor {

// With --password-stdin: one line of standard input, checked with sudo and kept for the run.
// Without: sudo asks in its own way (on the terminal, or not at all), and the program never
// holds the password.
Status PrepareElevation(bool passwordStdin);

}  // namespace kestrimor
