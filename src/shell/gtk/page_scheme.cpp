/*
 * Serves the embedded page assets to WebKit under the application's scheme and checks addresses
 * against it. register_page_scheme marks the scheme secure and CORS-enabled and gives serve the
 * config. serve turns each request's URI into an asset path, looks it up in the config's assets,
 * decompresses it and answers through respond. page_url builds addresses, and is_app_url and
 * is_page_url go through the same parse, so an address passes only with the exact scheme and host.
 */
#include "shell/gtk/page_scheme.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <optional>

#include "shell/gtk/gobject_ptr.h"

namespace tervo::gtk {
namespace {

struct ParsedUri {
  std::string scheme;
  std::string host;
  std::string path;
};

// Components stay percent-encoded; parsing resolves dot segments.
std::optional<ParsedUri> parse(std::string_view uri) {
  const std::string text(uri);
  // Percent escapes stay as they are in every component; a URI GLib cannot parse gives none.
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return std::nullopt;
  ParsedUri result;
  if (const char* scheme = g_uri_get_scheme(parsed)) result.scheme = scheme;
  if (const char* host = g_uri_get_host(parsed)) result.host = host;
  result.path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  return result;
}

// The asset path a request names, or none when it is not one of ours.
std::optional<std::string> asset_path(std::string_view uri) {
  auto parsed = parse(uri);
  // A wrong scheme, a wrong host or a failed parse all give none, so serve answers 404 and
  // is_app_url answers false.
  if (!parsed || parsed->scheme != kPageScheme || parsed->host != kPageHost) return std::nullopt;
  return parsed->path;
}

void respond(WebKitURISchemeRequest* request, const BuiltInConfig& config, guint status, const char* reason,
             std::string_view content_type, std::string body) {
  const gsize length = body.size();
  // The body is copied into memory the GBytes owns, so the stream does not depend on the string
  // that ends with this call.
  auto* bytes = g_bytes_new_take(g_memdup2(body.data(), length), length);
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);

  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // Every response carries the config's policy, the 404 and 500 answers included.
  soup_message_headers_append(headers, "Content-Security-Policy", config.security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& config = *static_cast<const BuiltInConfig*>(data);
  const auto path = asset_path(webkit_uri_scheme_request_get_uri(request));
  // "/" and "/index.html" have no entry: every window names its page.
  const PageAsset* asset = path ? config.page_assets.find(*path) : nullptr;
  if (asset == nullptr) {
    respond(request, config, 404, "Not Found", "text/plain", "not found");
    return;
  }
  // A failed decompression answers 500 with the error text as its body.
  auto content = decompress(*asset);
  if (!content) {
    respond(request, config, 500, "Internal Server Error", "text/plain", content.error());
    return;
  }
  respond(request, config, 200, "OK", asset->content_type, std::move(*content));
}

}  // namespace

std::string page_url(std::string_view page) { return fmt::format("{}://{}/{}", kPageScheme, kPageHost, page); }

bool is_app_url(std::string_view uri) { return asset_path(uri).has_value(); }

bool is_page_url(std::string_view uri, std::string_view page) {
  auto path = asset_path(uri);
  // The size check also guarantees a non-empty path before front(). For page "main.html",
  // "/main.html" (10 = 9 + 1) passes, and so does ".../x/../main.html" once parsing has resolved
  // it; "/Main.html" and "/sub/main.html" fail.
  return path && path->size() == page.size() + 1 && path->front() == '/' && std::string_view(*path).substr(1) == page;
}

void register_page_scheme(WebKitWebContext* context, const BuiltInConfig& config) {
  const std::string scheme(kPageScheme);
  // Secure, so the pages count as a secure context; CORS-enabled, so module scripts (always
  // fetched in CORS mode) load from it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The callback's data is a plain gpointer, hence the const_cast; serve only reads it. No destroy
  // function is given, so nothing frees or outlives-checks the config.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<BuiltInConfig*>(&config), nullptr);
}

}  // namespace tervo::gtk
