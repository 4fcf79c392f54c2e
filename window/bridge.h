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

// A batch is the JSON array of its items: [0, id, ok, value?] answers a call, and
// [1, event, [value, ...]] carries consecutive events of one name (grouped, because
// one string per event parses far faster in the page than one array per event).
std::string EncodeReply(long long id, const CallResult& result);
// An event's argument as JSON text (strings take a fast path).
std::string EncodeValue(const nlohmann::json& data);

// A batch as a script of its own, for evaluate_javascript.
std::string DeliveryScript(const std::string& batch);
// Body of the function the shell calls with the batch as its text argument `items`:
// the page decodes it with JSON.parse, which is far cheaper than compiling a large
// literal, and no text in it is ever parsed as code.
inline constexpr const char* kDeliveryFunctionBody = "window.__kestrimorDeliver(JSON.parse(items));";

// The user script injected at document start: window.App.<name> for exactly `names`,
// window.bridge.call / .on, and the delivery function.
std::string PageScript(const std::vector<std::string>& names);

// A parsed message from the page: ready, a call, or the first listener for an event
// (`method` holds the event's name), so events no one listens to need not be sent.
struct PageMessage {
  enum Kind { kInvalid, kReady, kCall, kListen } kind = kInvalid;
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
  // Each answers true when the consumer must be woken (nothing was pending before).
  bool PushReply(std::string item);
  bool PushEvent(const std::string& name, std::string value);
  // The next batch as a JSON array text, or "" when the queue is empty. When this
  // empties the queue, the next Push asks for a wake-up again.
  std::string TakeBatch(size_t maxBytes);
  // A batch of one item (for comparison in the benchmark).
  std::string TakeOne();
  size_t Size();

 private:
  struct Entry {
    bool event;
    std::string name;  // events only
    std::string text;  // a whole reply item, or an event's value
  };
  bool Push(Entry entry);
  static std::string Join(std::vector<Entry>& entries, size_t reserve);

  std::mutex mutex_;
  std::deque<Entry> items_;
  bool wakePending_ = false;
};

}  // namespace kestrimor::bridge
