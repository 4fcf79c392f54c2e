/*
 * Defines App's calls to start, query and cancel a build and to view an image's history, which
 * pass their names to KESTRIMOR_NOT_IMPLEMENTED, and its private-style build steps, whose empty
 * bodies return at once.
 */
#include "app/app.h"
#include "app/not_implemented.h"

namespace kestrimor {

Status App::StartBuild(const BuildConfig&) { KESTRIMOR_NOT_IMPLEMENTED("StartBuild"); }
BuildStatus App::GetBuildStatus() { KESTRIMOR_NOT_IMPLEMENTED("GetBuildStatus"); }
Status App::CancelBuild() { KESTRIMOR_NOT_IMPLEMENTED("CancelBuild"); }
Result<std::string> App::ViewImageHistory(const std::string&) { KESTRIMOR_NOT_IMPLEMENTED("ViewImageHistory"); }
void App::runBuildProcess(std::shared_ptr<CancelToken>) {}
void App::appendOutput(const std::string&) {}
void App::updateProgress(int) {}
void App::setBuildComplete(bool, const std::string&) {}
void App::updateProgressBasedOnOutput(const std::string&) {}
void App::runClean() {}

}  // namespace kestrimor
