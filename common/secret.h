#pragma once
// Passwords are overwritten before their memory is given back.
#include <string>

namespace kestrimor {

// Overwrites the text's bytes (the compiler may not drop this) and empties it.
void WipeString(std::string& text);

}  // namespace kestrimor
