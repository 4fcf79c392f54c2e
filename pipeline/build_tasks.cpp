/*
 * Runs each background task on its own thread and keeps the thread in a process-wide list until it
 * is joined. A task sets its done flag as its last step, and the next spawnBuildTask joins the
 * threads whose flag is set. waitForBuildTasks empties the list again and again until it finds
 * nothing in it.
 */
#include "pipeline/build_tasks.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrimor {

namespace {

struct TaskRegistry {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::list<Entry> entries;
};

// Never destroyed: a task may still run when the process exits.
TaskRegistry& tasks() {
  static auto* registry = new TaskRegistry;
  return *registry;
}

}  // namespace

void spawnBuildTask(std::function<void()> task) {
  auto& registry = tasks();
  std::list<TaskRegistry::Entry> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(registry.mutex);
    for (auto it = registry.entries.begin(); it != registry.entries.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), registry.entries, it);
      it = next;
    }
    registry.entries.push_back({std::thread([task = std::move(task), done] {
                                  task();
                                  done->store(true);
                                }),
                                done});
  }
  for (auto& entry : finished) entry.thread.join();
}

void waitForBuildTasks() {
  auto& registry = tasks();
  while (true) {
    std::list<TaskRegistry::Entry> taken;
    {
      std::lock_guard lock(registry.mutex);
      taken.swap(registry.entries);
    }
    if (taken.empty()) return;
    // Joined without the lock, since a task still running may call spawnBuildTask, which needs it.
    for (auto& entry : taken) entry.thread.join();
  }
}

}  // namespace kestrimor
