#pragma once

// The pages are served from the embedded assets under the application's own URI scheme,
// tervo://localhost/<file>, every response with its content type and the security policy.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "config/config.h"

namespace tervo::gtk {

// tervo://localhost/<page>
[[nodiscard]] std::string page_url(std::string_view page);

// Whether the address is the given page of the application: the scheme, the host and the
// parsed path (dot segments resolved) compared exactly, so that differently cased or
// otherwise different paths do not pass; a query or fragment does not matter.
[[nodiscard]] bool is_page_url(std::string_view uri, std::string_view page);

// Whether the address is served by the application's scheme at all.
[[nodiscard]] bool is_app_url(std::string_view uri);

// Registers the scheme on the context. The config (its assets and policy) must outlive the
// context.
void register_page_scheme(WebKitWebContext* context, const BuiltInConfig& config);

}  // namespace tervo::gtk
