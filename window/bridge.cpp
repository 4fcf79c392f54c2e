#include "window/bridge.h"

#include <utility>

namespace kestrimor::bridge {

namespace {

// Only string contents can hold these, so escaping them keeps the JSON valid.
std::string MakeScriptSafe(std::string text) {
  // Most texts hold neither; skip the copy for them.
  if (text.find('\xE2') == std::string::npos && text.find("</") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
std::string Dump(const J& value) {
  return MakeScriptSafe(value.dump(-1, ' ', false, J::error_handler_t::replace));
}

// JSON text of an ASCII string, with "</" escaped; false when it holds other bytes.
bool AppendAsciiString(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  char previous = 0;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '/':
        out += previous == '<' ? "\\/" : "/";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
    previous = c;
  }
  out += '"';
  return true;
}

}  // namespace

std::string DeliveryScript(const std::string& batch) {
  return std::string("window.") + kDeliverFunction + "(" + batch + ");";
}

std::string ScriptJson(const nlohmann::json& value) { return Dump(value); }
std::string ScriptJson(const nlohmann::ordered_json& value) { return Dump(value); }

std::string EncodeReply(long long id, const CallResult& result) {
  std::string head = "[0," + std::to_string(id) + ",";
  if (!result) return head + "0," + ScriptJson(nlohmann::json(result.error())) + "]";
  if (!result->has_value()) return head + "1]";
  return head + "1," + ScriptJson(**result) + "]";
}

std::string EncodeValue(const nlohmann::json& data) {
  if (data.is_string()) {
    std::string out;
    if (AppendAsciiString(out, data.get_ref<const std::string&>())) return out;
  }
  return ScriptJson(data);
}

PageMessage ParsePageMessage(const std::string& text) {
  PageMessage message;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return message;
  if (value.contains("ready")) {
    message.kind = PageMessage::kReady;
    return message;
  }
  if (auto listen = value.find("listen"); listen != value.end()) {
    if (!listen->is_string()) return message;
    message.kind = PageMessage::kListen;
    message.method = listen->get<std::string>();
    return message;
  }
  auto id = value.find("id");
  auto method = value.find("method");
  if (id == value.end() || !id->is_number_integer() || method == value.end() || !method->is_string()) {
    return message;
  }
  message.kind = PageMessage::kCall;
  message.id = id->get<long long>();
  message.method = method->get<std::string>();
  auto args = value.find("args");
  if (args != value.end() && args->is_array()) message.args = *args;
  return message;
}

std::string PageScript(const std::vector<std::string>& names) {
  nlohmann::json list = names;
  return std::string(R"JS((function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[)JS") +
         ScriptJson(nlohmann::json(kMessageHandler)) + R"JS(];
  if (!handler) return;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = JSON.stringify({ id: id, method: String(name), args: args });
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      handler.postMessage(text);
    });
  }
  function on(event, fn) {
    if (typeof fn !== 'function') return function () {};
    event = String(event);
    var list = listeners.get(event);
    if (!list) {
      list = [];
      listeners.set(event, list);
      handler.postMessage(JSON.stringify({ listen: event }));
    }
    list.push(fn);
    return function () {
      var i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    };
  }
  // Items: [0, id, ok, value?] answers a call; [1, event, [value, ...]] carries events.
  function deliver(items) {
    for (var i = 0; i < items.length; i++) {
      var item = items[i];
      if (item[0] === 0) {
        var p = pending.get(item[1]);
        if (!p) continue;
        pending.delete(item[1]);
        if (item[2]) p.resolve(item[3]); else p.reject(item[3]);
      } else {
        var list = listeners.get(item[1]);
        if (!list) continue;
        var fns = list.slice();
        var values = item[2];
        for (var v = 0; v < values.length; v++) {
          for (var k = 0; k < fns.length; k++) {
            // One faulty listener must not cost the others their events.
            try { fns[k](values[v]); } catch (e) { console.error('bridge listener failed:', e); }
          }
        }
      }
    }
  }
  var app = {};
  )JS" + ScriptJson(list) +
         R"JS(.forEach(function (name) {
    app[name] = function () {
      return call.apply(null, [name].concat(Array.prototype.slice.call(arguments)));
    };
  });
  Object.defineProperty(window, ')JS" +
         kDeliverFunction + R"JS(', { value: deliver });
  window.App = app;
  window.bridge = { call: call, on: on };
  handler.postMessage(JSON.stringify({ ready: true }));
})();
)JS";
}

bool DeliveryQueue::PushReply(std::string item) { return Push(Entry{false, {}, std::move(item)}); }

bool DeliveryQueue::PushEvent(const std::string& name, std::string value) {
  return Push(Entry{true, name, std::move(value)});
}

bool DeliveryQueue::Push(Entry entry) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(entry));
  if (wakePending_) return false;
  wakePending_ = true;
  return true;
}

std::string DeliveryQueue::Join(std::vector<Entry>& entries, size_t reserve) {
  std::string batch;
  batch.reserve(reserve);
  batch += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& entry = entries[i];
    if (i) batch += ',';
    if (!entry.event) {
      batch += entry.text;
      continue;
    }
    batch += "[1,";
    batch += ScriptJson(nlohmann::json(entry.name));
    batch += ",[";
    batch += entry.text;
    while (i + 1 < entries.size() && entries[i + 1].event && entries[i + 1].name == entry.name) {
      batch += ',';
      batch += entries[++i].text;
    }
    batch += "]]";
  }
  batch += ']';
  return batch;
}

std::string DeliveryQueue::TakeBatch(size_t maxBytes) {
  std::vector<Entry> taken;
  size_t total = 2;
  {
    std::lock_guard lock(mutex_);
    while (!items_.empty()) {
      const Entry& front = items_.front();
      const size_t next = front.text.size() + (front.event ? front.name.size() + 8 : 1);
      if (!taken.empty() && total + next > maxBytes) break;
      total += next;
      taken.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    if (items_.empty()) wakePending_ = false;
  }
  // Joined outside the lock, so producers are not held up by a large batch.
  if (taken.empty()) return {};
  return Join(taken, total);
}

std::string DeliveryQueue::TakeOne() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      wakePending_ = false;
      return {};
    }
    taken.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return Join(taken, taken.front().text.size() + 32);
}

size_t DeliveryQueue::Size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace kestrimor::bridge
