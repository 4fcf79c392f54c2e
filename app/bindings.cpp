/*
 * Turns calls made by name with JSON arguments into typed calls on App, and their results back
 * into JSON or an error text. Dispatch finds the table entry; its handler checks the arguments,
 * runs the method and passes the result through the Answer overloads. A bad argument ends the call
 * before the method runs. The handlers keep a pointer to the App, which therefore has to outlive
 * the table.
 */
#include "app/bindings.h"

#include <exception>
#include <type_traits>

#include "app/app.h"

namespace kestrimor {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// A missing argument reads as null, so the readers below treat both alike. The null is static
// because a reference to it is returned.
const json& Arg(const json& args, size_t index) {
  static const json kNull;
  if (!args.is_array() || index >= args.size()) return kNull;
  return args[index];
}

// Missing or null gives the empty text; other types are refused, not converted. Messages count
// arguments from 1, so index 0 is "argument 1".
Result<std::string> TextArg(const json& args, size_t index) {
  const json& value = Arg(args, index);
  if (value.is_null()) return std::string();
  if (!value.is_string()) return Err("argument " + std::to_string(index + 1) + ": expected a text");
  return value.get<std::string>();
}

Result<bool> BoolArg(const json& args, size_t index) {
  const json& value = Arg(args, index);
  if (value.is_null()) return false;
  if (!value.is_boolean()) return Err("argument " + std::to_string(index + 1) + ": expected a boolean");
  return value.get<bool>();
}

// Unlike the text and boolean readers it has no default: a missing or null argument is an error.
Result<int64_t> IntegerArg(const json& args, size_t index) {
  const json& value = Arg(args, index);
  if (value.is_number_integer()) return value.get<int64_t>();
  // The page's numbers are doubles: a whole one is taken as it is.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The range is tested first because casting a double that does not fit int64_t is undefined;
    // NaN fails the comparisons too. Within 9e15, just under 2^53, doubles hold whole numbers
    // exactly. 3.0 passes as 3, while 3.5 is cut to 3, no longer matches and is refused.
    if (d >= -9e15 && d <= 9e15 && d == static_cast<double>(static_cast<int64_t>(d)))
      return static_cast<int64_t>(d);
  }
  return Err("argument " + std::to_string(index + 1) + ": expected a whole number");
}

// Adapts a method's own result type to what the bridge answers.
CallResult Answer(Status status) {
  if (!status) return Err(status.error());
  return std::optional<ojson>{};
}

// The three record types go through ToJson; other values must convert to JSON by themselves. A
// Status prefers the non-template overload above, and a Result the more specialised one below.
template <class T>
CallResult Answer(T value) {
  if constexpr (std::is_same_v<T, BuildConfig> || std::is_same_v<T, AppSettings> ||
                std::is_same_v<T, BuildStatus>) {
    return std::optional<ojson>(ToJson(value));
  } else {
    return std::optional<ojson>(ojson(std::move(value)));
  }
}

// Unwraps the value and hands it to the overload above. That one must stay declared first: for a
// type such as std::string, lookup at the point of use would not search this namespace.
template <class T>
CallResult Answer(Result<T> result) {
  if (!result) return Err(result.error());
  return Answer(std::move(*result));
}

// Arguments the page passes anyway are ignored.
template <class F>
Handler NoArgs(F method) {
  return [method](const json&) -> CallResult { return Answer(method()); };
}

template <class F>
Handler OneText(F method) {
  return [method](const json& args) -> CallResult {
    auto text = TextArg(args, 0);
    if (!text) return Err(text.error());
    return Answer(method(*text));
  };
}

// A missing argument reaches BuildConfigFromJson as null, and a refusal from there becomes the
// answer.
template <class F>
Handler OneConfig(F method) {
  return [method](const json& args) -> CallResult {
    auto config = BuildConfigFromJson(Arg(args, 0));
    if (!config) return Err(config.error());
    return Answer(method(*config));
  };
}

// Checked from left to right, so when both are bad the error names the first.
template <class F>
Handler TwoIntegers(F method) {
  return [method](const json& args) -> CallResult {
    auto first = IntegerArg(args, 0);
    if (!first) return Err(first.error());
    auto second = IntegerArg(args, 1);
    if (!second) return Err(second.error());
    return Answer(method(*first, *second));
  };
}

}  // namespace

// The names are what the page calls, so renaming an entry breaks the page even though everything
// still compiles. A new method needs an entry here before the page can reach it.
std::vector<Binding> MakeBindings(App& app) {
  App* a = &app;
  return {
      {"GetVersion", NoArgs([a] { return a->GetVersion(); })},
      {"GetSettings", NoArgs([a] { return a->GetSettings(); })},
      {"SetTheme", OneText([a](const std::string& s) { return a->SetTheme(s); })},
      {"SetLanguage", OneText([a](const std::string& s) { return a->SetLanguage(s); })},
      {"GetEULA", NoArgs([a] { return a->GetEULA(); })},
      {"IsEULAAccepted", NoArgs([a] { return a->IsEULAAccepted(); })},
      {"AcceptEULA", NoArgs([a] { return a->AcceptEULA(); })},
      {"GetLanguageResources", NoArgs([a] { return a->GetLanguageResources(); })},
      {"SelectFile", OneText([a](const std::string& s) { return a->SelectFile(s); })},
      {"SelectMultipleFiles", OneText([a](const std::string& s) { return a->SelectMultipleFiles(s); })},
      {"SelectDirectory", OneText([a](const std::string& s) { return a->SelectDirectory(s); })},
      {"LoadConfig", NoArgs([a] { return a->LoadConfig(); })},
      {"SaveConfig", OneConfig([a](const BuildConfig& c) { return a->SaveConfig(c); })},
      {"CheckRootPermission", NoArgs([a] { return a->CheckRootPermission(); })},
      {"SetSudoPassword", OneText([a](const std::string& s) { return a->SetSudoPassword(s); })},
      {"HasSudoPassword", NoArgs([a] { return a->HasSudoPassword(); })},
      {"StartBuild", OneConfig([a](const BuildConfig& c) { return a->StartBuild(c); })},
      {"GetBuildStatus", NoArgs([a] { return a->GetBuildStatus(); })},
      {"GetBuildLog", TwoIntegers([a](int64_t from, int64_t count) { return a->GetBuildLog(from, count); })},
      {"GetBuildLogText",
       TwoIntegers([a](int64_t build, int64_t from) { return a->GetBuildLogText(build, from); })},
      {"CancelBuild", NoArgs([a] { return a->CancelBuild(); })},
      {"ViewImageHistory", OneText([a](const std::string& s) { return a->ViewImageHistory(s); })},
      {"TrackEvent",
       [a](const json& args) -> CallResult {
         auto name = TextArg(args, 0);
         if (!name) return Err(name.error());
         // Refers into args or to the static null, both of which last for the whole call.
         const json& params = Arg(args, 1);
         if (!params.is_null() && !params.is_object()) return Err("argument 2: expected an object or null");
         a->TrackEvent(*name, params);
         return std::optional<ojson>{};
       }},
      {"SetAnalyticsEnabled",
       [a](const json& args) -> CallResult {
         // A missing or null argument reads as false and so switches the reports off.
         auto enabled = BoolArg(args, 0);
         if (!enabled) return Err(enabled.error());
         a->SetAnalyticsEnabled(*enabled);
         return std::optional<ojson>{};
       }},
      {"IsAnalyticsEnabled", NoArgs([a] { return a->IsAnalyticsEnabled(); })},
      {"GetAnalyticsClientID", NoArgs([a] { return a->GetAnalyticsClientID(); })},
      {"ShowInFolder", NoArgs([a] { return a->ShowInFolder(); })},
      {"OpenBuildLog", NoArgs([a] { return a->OpenBuildLog(); })},
  };
}

// Names are compared exactly, including case, and the first match answers; a second entry of the
// same name would not be reached.
CallResult Dispatch(const std::vector<Binding>& table, const std::string& name, const nlohmann::json& args) {
  for (const auto& binding : table) {
    if (binding.name != name) continue;
    // Covers the argument checks as well as the method, as both run inside the handler.
    try {
      return binding.call(args);
    } catch (const std::exception& e) {
      return Err(e.what());
    } catch (...) {
      return Err("unknown error");
    }
  }
  return Err("unknown method: " + name);
}

}  // namespace kestrimor
