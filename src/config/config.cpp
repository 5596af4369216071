/*
 * Builds the program's fixed configuration: the three page windows, the content security policy,
 * the shell commands pages may call, and the build's identity, version and service addresses.
 * create_context gathers them into one BuiltInConfig and stops through fatal when the built-in
 * version text does not parse. The API base and the updater's endpoint and public key come from
 * build macros unless an override was stored. Each override lives in a function-local static, and
 * the getters return views into it.
 */
#include "config/config.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/fatal.h"
#include "build_config.h"
#include "embedded_files.h"

namespace tervo {
namespace {

// The widget is a small borderless, transparent overlay that never takes focus. It is kept above
// other windows, shown on every workspace and kept out of the taskbar. Settings and setup are
// centered pages of fixed size, setup with an overlaid, hidden title bar.
std::vector<WindowSpec> window_specs() {
  WindowSpec widget;
  widget.label = "widget";
  widget.page = "widget.html";
  widget.width = 80;
  widget.height = 70;
  widget.center = false;
  widget.resizable = false;
  widget.maximizable = true;
  widget.decorations = false;
  widget.transparent = true;
  widget.shadow = false;
  widget.always_on_top = true;
  widget.visible_on_all_workspaces = true;
  widget.skip_taskbar = true;
  widget.focusable = false;
  widget.focus = false;
  widget.accept_first_mouse = true;

  WindowSpec settings;
  settings.label = "settings";
  settings.page = "settings.html";
  settings.width = 480;
  settings.height = 780;
  settings.center = true;
  settings.resizable = false;
  settings.maximizable = true;

  WindowSpec setup;
  setup.label = "setup";
  setup.page = "setup.html";
  setup.width = 480;
  setup.height = 640;
  setup.center = true;
  setup.resizable = false;
  setup.maximizable = false;
  setup.title_bar_style = TitleBarStyle::Overlay;
  setup.hidden_title = true;

  // These labels must match the ones access_rules lists before a page in the window is granted
  // shell commands; window() finds a spec by its label.
  return {widget, settings, setup};
}

// connect-src names the one address of the shell's command channel that a page could reach
// with a request: its own scheme. The calls themselves travel as script messages, which no
// directive governs, and this shell has no local HTTP address.
std::string security_policy() {
  return fmt::format(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
      "connect-src {}://{}",
      kPageScheme, kPageHost);
}

// The shell commands pages may call. Everything not listed is refused, in particular every
// command of the link, updater and global-shortcut services.
AccessRules access_rules() {
  AccessRules rules;
  // Only pages of these windows get any grant; grants() refuses every other label.
  rules.windows = {"widget", "setup", "settings"};
  rules.groups = {
      {"app",
       {"name", "identifier", "version", "bundle_type", "shell_version", "add_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"events", {"listen", "unlisten", "emit", "emit_to"}},
      {"images", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menus",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "set_as_window_list_menu", "set_as_help_menu", "text",
        "set_text", "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon",
        "set_native_icon"}},
      {"paths",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
      {"webviews", {"list", "position", "size", "toggle_devtools"}},
      {"windows",
       {"list",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "current_monitor",
        "primary_monitor",
        "available_monitors",
        "monitor_from_point",
        "cursor_position",
        "is_focused",
        "is_visible",
        "is_enabled",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_always_on_top",
        "is_maximized",
        "is_minimized",
        "is_fullscreen",
        "theme",
        "title",
        "activity_name",
        "scene_identifier",
        "toggle_maximize",
        "start_dragging"}},
  };
  return rules;
}

}  // namespace

bool AccessRules::grants(std::string_view window_label, std::string_view command) const {
  if (std::find(windows.begin(), windows.end(), window_label) == windows.end()) return false;
  // Splits at the first dot: "windows.title" gives group "windows" and name "title", "a.b.c" gives
  // group "a" and name "b.c", and a command with no dot is refused.
  const auto dot = command.find('.');
  if (dot == std::string_view::npos) return false;
  const auto group_name = command.substr(0, dot);
  const auto name = command.substr(dot + 1);
  // The first group with the name decides, so a later group repeating that name is never
  // consulted; an unknown group falls through to false.
  for (const auto& group : groups) {
    if (group.name != group_name) continue;
    return std::find(group.commands.begin(), group.commands.end(), name) != group.commands.end();
  }
  return false;
}

std::size_t AccessRules::command_count() const {
  // Total across groups; a name listed twice counts twice.
  std::size_t count = 0;
  for (const auto& group : groups) count += group.commands.size();
  return count;
}

// Linear search returning the first spec with the label, or nullptr when none has it.
const WindowSpec* BuiltInConfig::window(std::string_view label) const {
  for (const auto& spec : windows) {
    if (spec.label == label) return &spec;
  }
  return nullptr;
}

std::string_view build_identifier() { return TERVO_BUILD_IDENTIFIER; }
std::string_view build_version_text() { return TERVO_BUILD_VERSION; }
namespace {
// A function-local static, so the override exists from its first use, whatever order other files
// initialize in.
std::optional<std::string>& api_base_override() {
  static std::optional<std::string> base;
  return base;
}
}  // namespace

const std::string_view API_BASE = TERVO_BUILD_API_BASE;

std::string_view build_api_base() {
  // The view refers into the stored override, so it stays good only until the next
  // override_api_base call replaces that string.
  if (const auto& base = api_base_override()) return *base;
  return API_BASE;
}

void override_api_base(std::string base) { api_base_override() = std::move(base); }
namespace {
std::optional<std::string>& update_endpoint_override() {
  static std::optional<std::string> endpoint;
  return endpoint;
}
std::optional<std::string>& update_public_key_override() {
  static std::optional<std::string> key;
  return key;
}
}  // namespace

// Same scheme as the API base: the override first, the build macro otherwise.
std::string_view build_update_endpoint() {
  if (const auto& endpoint = update_endpoint_override()) return *endpoint;
  return TERVO_BUILD_UPDATE_ENDPOINT;
}
std::string_view build_update_public_key() {
  if (const auto& key = update_public_key_override()) return *key;
  return TERVO_BUILD_UPDATE_PUBKEY;
}
void override_update_endpoint(std::string endpoint) { update_endpoint_override() = std::move(endpoint); }
void override_update_public_key(std::string public_key) { update_public_key_override() = std::move(public_key); }

BuiltInConfig create_context(PageAssets assets) {
  BuiltInConfig config;
  config.product_name = "Tervo Dictation";
  // The version comes from the build text, so a build whose text does not parse stops here through
  // fatal.
  auto version = parse_semantic_version(build_version_text());
  if (!version) fatal(version.error());
  config.version = *version;
  config.identifier = std::string(build_identifier());
  config.description = "Tervo Dictation";
  config.windows = window_specs();
  config.security_policy = security_policy();
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.default_window_icon = embedded::window_icon_rgba();
  config.services.deep_link.schemes = {"tervo-dictation"};
  // Read at this point, so an override of the update endpoint or key reaches the updater only if
  // it is made before create_context runs.
  config.services.updater.endpoints = {std::string(build_update_endpoint())};
  config.services.updater.public_key = std::string(build_update_public_key());
  config.page_assets = assets;
  config.access_rules = access_rules();
  return config;
}

}  // namespace tervo
