/*
 * Wipes a string over its current length, then clears it.
 */
#include "common/secret.h"

#include <string.h>

namespace kestrimor {

void WipeString(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace kestrimor
