#include "app/app.h"
#include "app/not_implemented.h"

namespace kestrimor {

void App::loadSettings() {}
Status App::saveSettings() { return Err("not implemented: saveSettings"); }
AppSettings App::GetSettings() { KESTRIMOR_NOT_IMPLEMENTED("GetSettings"); }
Status App::SetTheme(const std::string&) { KESTRIMOR_NOT_IMPLEMENTED("SetTheme"); }
Status App::SetLanguage(const std::string&) { KESTRIMOR_NOT_IMPLEMENTED("SetLanguage"); }
std::string App::GetEULA() { KESTRIMOR_NOT_IMPLEMENTED("GetEULA"); }
bool App::IsEULAAccepted() { KESTRIMOR_NOT_IMPLEMENTED("IsEULAAccepted"); }
Status App::AcceptEULA() { KESTRIMOR_NOT_IMPLEMENTED("AcceptEULA"); }

}  // namespace kestrimor
