#include "app/app.h"
#include "app/not_implemented.h"

namespace kestrimor {

nlohmann::ordered_json App::GetLanguageResources() { KESTRIMOR_NOT_IMPLEMENTED("GetLanguageResources"); }
std::string App::getLanguageResource(const std::string&) { return ""; }

}  // namespace kestrimor
