#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/page_assets.h"
#include "config/semantic_version.h"

namespace tervo {

enum class TitleBarStyle { Standard, Overlay };

// One window of the application. Sizes are logical points.
struct WindowSpec {
  std::string label;
  std::string page;  // file name in the page assets, without the leading "/"
  std::string title = "Tervo Dictation";
  double width = 0;
  double height = 0;
  bool visible = false;
  bool center = false;
  bool resizable = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Standard;
  bool hidden_title = false;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool focusable = true;
  bool focus = true;
  bool accept_first_mouse = false;
  // Shared by all three windows.
  bool file_drop = true;
  bool link_previews = true;
  bool zoom_hotkeys = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool content_protected = false;
  bool incognito = false;
};

// The shell commands that pages may call, by group. A command is named "<group>.<name>".
struct AccessGroup {
  std::string name;
  std::vector<std::string> commands;
};

struct AccessRules {
  std::vector<std::string> windows;  // labels the rule applies to
  std::vector<AccessGroup> groups;

  [[nodiscard]] bool grants(std::string_view window_label, std::string_view command) const;
  [[nodiscard]] std::size_t command_count() const;
};

struct DeepLinkSettings {
  std::vector<std::string> schemes;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of a minisign public key file
};

struct ServiceSettings {
  DeepLinkSettings deep_link;
  UpdaterSettings updater;
};

// Where the shell serves the pages from, and the sources its command channel uses. Pages are
// addressed as <scheme>://<host>/<page>.
inline constexpr std::string_view kPageScheme = "tervo";
inline constexpr std::string_view kPageHost = "localhost";

// Everything fixed when the application is built.
struct BuiltInConfig {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;
  std::string description;
  std::vector<WindowSpec> windows;  // widget, settings, setup
  std::string security_policy;
  std::vector<std::string> bundle_icons;
  std::span<const std::uint8_t> default_window_icon;  // 32 x 32 RGBA, 4,096 bytes
  ServiceSettings services;
  PageAssets page_assets;
  AccessRules access_rules;

  [[nodiscard]] const WindowSpec* window(std::string_view label) const;
};

// Builds the configuration record; a version text that does not parse is fatal.
[[nodiscard]] BuiltInConfig create_context(PageAssets assets);

// The build-time constants, also needed outside the record (the account code and the
// session use the service's base address).
std::string_view build_identifier();
std::string_view build_version_text();
// The service's HTTPS base address as built in (TERVO_API_BASE): the https scheme and the
// service's host, no trailing "/". It serves the browser pages and the account requests.
extern const std::string_view API_BASE;
// The service's HTTPS base address: API_BASE, unless a test build of the
// executable or a test process replaced it for its run (override_api_base, called only by
// that build's main or a test, before anything reads it).
std::string_view build_api_base();
void override_api_base(std::string base);
// The updater's manifest address (TERVO_UPDATE_ENDPOINT) and public key (TERVO_UPDATE_PUBKEY)
// as built in, unless the test build of the executable or a test replaced them for its run
// (called only there, before the configuration is built).
std::string_view build_update_endpoint();
std::string_view build_update_public_key();
void override_update_endpoint(std::string endpoint);
void override_update_public_key(std::string public_key);

}  // namespace tervo
