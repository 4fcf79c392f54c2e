#pragma once
// The table of methods the page may call. The window shell knows only names and JSON.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kestrimor {

class App;

// nullopt resolves the page's promise with no value. Ordered, because some answers
// (the language tables) have a member order of their own.
using CallResult = Result<std::optional<nlohmann::ordered_json>>;
// `args` is the JSON array of the call's arguments.
using Handler = std::function<CallResult(const nlohmann::json& args)>;

struct Binding {
  std::string name;
  Handler call;
};

std::vector<Binding> MakeBindings(App& app);

// Runs one call by name: unknown names, bad arguments and stray exceptions all
// become rejection texts, so nothing escapes onto the caller's thread.
CallResult Dispatch(const std::vector<Binding>& table, const std::string& name, const nlohmann::json& args);

}  // namespace kestrimor
