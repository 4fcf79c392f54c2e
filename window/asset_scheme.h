#pragma once
// Serves the built-in front end (a GResource tree) to the web view.
#include <webkit2/webkit2.h>

#include <string>

namespace kestrimor::assets {

inline constexpr const char* kScheme = "kestrimor";
// The page's origin; "index.html" is served at its root.
inline constexpr const char* kRootUri = "kestrimor://app/";

// Registers the scheme on `context` as secure and CORS-enabled, so local storage and
// the clipboard work as on an https page.
void Register(WebKitWebContext* context);

// MIME type by file extension.
const char* MimeType(const std::string& path);

}  // namespace kestrimor::assets
