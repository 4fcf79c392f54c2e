// A message posted by the page, as bytes from anywhere: parsing never fails, and a call
// always carries an argument list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "window/bridge.h"

using namespace kestrimor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bridge::PageMessage message = bridge::ParsePageMessage(text);
  if (message.kind == bridge::PageMessage::kCall && !message.args.is_array()) std::abort();
  // Only a call names a method, and only a listen message an event (in the same field).
  const bool named =
      message.kind == bridge::PageMessage::kCall || message.kind == bridge::PageMessage::kListen;
  if (!named && !message.method.empty()) std::abort();
  // What the shell does with a call: answer it, which encodes the arguments back.
  if (message.kind == bridge::PageMessage::kCall)
    (void)bridge::EncodeReply(message.id, CallResult(nlohmann::ordered_json::parse(message.args.dump())));
  return 0;
}
