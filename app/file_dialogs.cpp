#include "app/app.h"
#include "app/not_implemented.h"

namespace kestrimor {

Result<std::string> App::SelectFile(const std::string&) { KESTRIMOR_NOT_IMPLEMENTED("SelectFile"); }
Result<std::vector<std::string>> App::SelectMultipleFiles(const std::string&) {
  KESTRIMOR_NOT_IMPLEMENTED("SelectMultipleFiles");
}
Result<std::string> App::SelectDirectory(const std::string&) { KESTRIMOR_NOT_IMPLEMENTED("SelectDirectory"); }

}  // namespace kestrimor
