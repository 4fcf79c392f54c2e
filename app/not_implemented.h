#pragma once
// Placeholder for a method whose module has not landed yet; the bridge turns the
// exception into the call's rejection text.
#include <stdexcept>
#include <string>

#define KESTRIMOR_NOT_IMPLEMENTED(name) throw std::runtime_error(std::string("not implemented: ") + (name))
