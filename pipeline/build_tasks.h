#pragma once
// Background tasks of builds (build tasks, force stops, cleanups) are joinable threads kept
// here, so none is left behind unjoined; finished ones are joined when the next one starts.
#include <functional>

namespace kestrimor {

void spawnBuildTask(std::function<void()> task);
// Joins every build task, including the ones started while waiting (for tests).
void waitForBuildTasks();

}  // namespace kestrimor
