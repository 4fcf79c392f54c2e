#pragma once
// The desktop notification at the end of a build, for a user who is in another window.
#include <functional>
#include <string>

#include "common/build_events.h"

namespace kestrimor::notice {

inline constexpr const char* kApplicationId = "io.github.kestrimor.Kestrimor";

struct Notice {
  std::string title;
  std::string body;
};

// What a build's end says to someone not looking at the window.
Notice ForOutcome(const BuildOutcome& outcome);

// Sends the notice through GNotification (main thread). Uses the process's default
// GApplication, or registers one of its own with the application id; activating the
// notice calls raise.
void Send(const Notice& notice, std::function<void()> raise);

}  // namespace kestrimor::notice
