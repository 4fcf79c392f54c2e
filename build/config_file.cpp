/*
 * Defines App's load and save of a BuildConfig, both bodies being just KESTRIMOR_NOT_IMPLEMENTED.
 */
#include "app/app.h"
#include "app/not_implemented.h"

namespace kestrimor {

Result<BuildConfig> App::LoadConfig() { KESTRIMOR_NOT_IMPLEMENTED("LoadConfig"); }
Status App::SaveConfig(const BuildConfig&) { KESTRIMOR_NOT_IMPLEMENTED("SaveConfig"); }

}  // namespace kestrimor
