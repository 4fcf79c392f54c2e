#include "window/asset_scheme.h"

#include <cstring>

extern "C" GResource* kestrimor_frontend_get_resource(void);

namespace kestrimor::assets {

namespace {

constexpr const char* kResourceRoot = "/kestrimor/frontend";

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

void Serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path.back() == '/') path += "index.html";
  if (path.front() != '/') path = "/" + path;
  GError* error = nullptr;
  GBytes* bytes = g_resource_lookup_data(kestrimor_frontend_get_resource(), (kResourceRoot + path).c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    GError* notFound = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, notFound);
    g_error_free(notFound);
    g_clear_error(&error);
    return;
  }
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, MimeType(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

const char* MimeType(const std::string& path) {
  static const struct {
    const char* suffix;
    const char* type;
  } kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},    {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  };
  for (const auto& entry : kTypes) {
    if (EndsWith(path, entry.suffix)) return entry.type;
  }
  return "application/octet-stream";
}

void Register(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, Serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace kestrimor::assets
