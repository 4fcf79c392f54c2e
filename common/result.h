#pragma once
// Operations that can fail answer a value or the error text that reaches the page unchanged.
#include <expected>
#include <string>

namespace kestrimor {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> Err(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace kestrimor
