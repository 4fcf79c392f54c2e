#pragma once
// The page side of the bridge, and the queue that carries replies and events to it.
// Nothing here touches GTK, so it is tested without a display.
#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/bindings.h"

namespace kestrimor::bridge {

// Name of the script message handler the page posts calls to.
inline constexpr const char* kMessageHandler = "kestrimor";
// Global function the batched scripts call; the injected script defines it.
inline constexpr const char* kDeliverFunction = "__kestrimorDeliver";

// JSON text that can be pasted into a script: never throws on invalid UTF-8 (U+FFFD
// instead), and U+2028/U+2029 and "</" are escaped.
std::string ScriptJson(const nlohmann::json& value);
std::string ScriptJson(const nlohmann::ordered_json& value);

// One queue item each; a batch is "<deliver>([item,item,...])".
std::string EncodeReply(long long id, const CallResult& result);
std::string EncodeEvent(const std::string& name, const nlohmann::json& data);

// The user script injected at document start: window.App.<name> for exactly `names`,
// window.bridge.call / .on, and the delivery function.
std::string PageScript(const std::vector<std::string>& names);

// A parsed message from the page.
struct PageMessage {
  enum Kind { kInvalid, kReady, kCall } kind = kInvalid;
  long long id = 0;
  std::string method;
  nlohmann::json args = nlohmann::json::array();
};
PageMessage ParsePageMessage(const std::string& text);

// Replies and events in the order they were produced. Producers call Push from any
// thread; the main loop takes whole batches, each at most `maxBytes` long (a single
// larger item travels alone).
class DeliveryQueue {
 public:
  // Answers true when the consumer must be woken (nothing was pending before).
  bool Push(std::string item);
  // The next batch as one script, or "" when the queue is empty. When this empties
  // the queue, the next Push asks for a wake-up again.
  std::string TakeBatch(size_t maxBytes);
  // One item as a script of its own (for comparison in the benchmark).
  std::string TakeOne();
  size_t Size();

 private:
  std::mutex mutex_;
  std::deque<std::string> items_;
  bool wakePending_ = false;
};

}  // namespace kestrimor::bridge
