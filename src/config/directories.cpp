/*
 * Resolves the application's config and log directories in three steps. absolute_from_env drops
 * unset, empty or relative values. base_directory tries the XDG variable, then HOME joined with
 * the default subpath. app_directory appends the identifier. For example, with XDG_STATE_HOME
 * unset, HOME=/home/u and identifier "x", log_directory gives /home/u/.local/state/x.
 */
#include "config/directories.h"

#include <cstdlib>

namespace tervo {
namespace {

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> base_directory(const char* variable, const std::filesystem::path& under_home) {
  if (auto base = absolute_from_env(variable)) return base;
  // HOME gets the same check, so a relative HOME gives no directory at all.
  if (auto home = absolute_from_env("HOME")) return *home / under_home;
  return std::nullopt;
}

std::optional<std::filesystem::path> app_directory(const char* variable, const std::filesystem::path& under_home,
                                                   std::string_view identifier) {
  auto base = base_directory(variable, under_home);
  if (!base) return std::nullopt;
  return *base / identifier;
}

}  // namespace

std::optional<std::filesystem::path> config_directory(std::string_view identifier) {
  return app_directory("XDG_CONFIG_HOME", ".config", identifier);
}

std::optional<std::filesystem::path> log_directory(std::string_view identifier) {
  return app_directory("XDG_STATE_HOME", std::filesystem::path(".local") / "state", identifier);
}

}  // namespace tervo
