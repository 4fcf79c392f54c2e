#pragma once
// The sudo password the user typed, kept for the build's elevated children, and how those
// children get past sudo.
#include <string>

namespace kestrimor {

// How elevated children get past sudo. The window keeps the password the user typed and
// answers sudo's prompt with it; a build from a terminal lets sudo ask in its own way.
enum class SudoAuth {
  kStoredPassword,
  // sudo asks (on the terminal, or not at all under a NOPASSWD rule) once through
  // authenticateSudo(); the runs after it use its cached credentials and never ask (-n), so
  // none of them, running in a group of its own, ever waits on a terminal it cannot read.
  kSudoAsks,
};
void setSudoAuth(SudoAuth auth);
SudoAuth sudoAuth();

// Whether elevated children can start: a stored password, or sudo asking itself.
bool canElevate();

// A copy of the stored password ("" until a SetSudoPassword succeeded). Never log it, put
// it in an environment or on a command line: children get it only on standard input, and
// only from a sudo that asked for it.
std::string storedSudoPassword();
bool hasStoredSudoPassword();
// Replaces the stored password (the old text wiped); only a password sudo accepted.
void storeSudoPassword(const std::string& password);

}  // namespace kestrimor
