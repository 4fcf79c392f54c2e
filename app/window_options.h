#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "common/shell.h"

namespace kestrimor {

struct Rgba {
  uint8_t r, g, b, a;  // 0-255 each
};

struct WindowOptions {
  std::string title = "Kestrimor";
  int width = 1280;
  int height = 800;
  int minWidth = 900;
  int minHeight = 600;
  // The alpha is 1 on the 0-255 scale, as the product has always set it.
  Rgba background{248, 250, 252, 1};
  std::function<void(Shell*)> onStartup;
  std::vector<Binding> bindings;
};

}  // namespace kestrimor
