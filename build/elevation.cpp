/*
 * Defines App's root check and sudo password methods, whose bodies hand their own names to
 * KESTRIMOR_NOT_IMPLEMENTED.
 */
#include "app/app.h"
#include "app/not_implemented.h"

namespace kestrimor {

nlohmann::ordered_json App::CheckRootPermission() { KESTRIMOR_NOT_IMPLEMENTED("CheckRootPermission"); }
Status App::SetSudoPassword(const std::string&) { KESTRIMOR_NOT_IMPLEMENTED("SetSudoPassword"); }
bool App::HasSudoPassword() { KESTRIMOR_NOT_IMPLEMENTED("HasSudoPassword"); }

}  // namespace kestrimor
